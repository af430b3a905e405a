// The built-in `ls`: the entry point that the command pipe's child calls with
// an argument vector such as {"/bin/ls", "-lgA", "pub"}. The listing goes to
// standard output, diagnostics to standard error.
#pragma once

namespace wharfd::ls {

// Lists the operands of argv as `ls` would; argv[0] is the program path
// ("/bin/ls"). Resets all lister state on entry, so it may run more than once
// in one process. Returns the exit status, 0 or 1. Standard output is left
// buffered: the caller flushes it (exit() does).
int lister_main(int argc, char** argv);

// Set by a session before it starts a lister whose listing goes out as reply
// lines (STAT with a path); the forked child inherits it. Names are then
// written without line ends of their own, as replies write them: a CR as CR
// NUL, an LF as NUL. lister_main leaves it as it is.
extern bool names_in_reply_lines;

}  // namespace wharfd::ls
