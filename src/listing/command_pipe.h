// Runs the built-in lister (or a program) in a child process with its
// output on a pipe, after expanding the command's words with glob (a
// client's operand with blanks kept whole, see command_words.h).
#pragma once

namespace wharfd::listing {

// `command` is cut into words in place. `mode` is "r" (read the child's
// output and errors) or "w". Returns the server's end of the pipe, or -1.
int command_pipe_open(char* command, const char* mode);
// Once the pipe's end has been read: waits for its child and tells how it
// ended, 0 when it exited, the signal's number when a signal ended it (what
// came through the pipe may then be cut short), -1 if `fd` is not an open
// command pipe or the wait failed. The child dies with the process that
// opened the pipe.
int command_pipe_ending_signal(int fd);
// Closes the pipe and waits for its child (unless that was done above): its
// exit status, 1 if a signal ended it, -1 if `fd` is not an open command
// pipe or the wait failed.
int command_pipe_close(int fd);

}  // namespace wharfd::listing
