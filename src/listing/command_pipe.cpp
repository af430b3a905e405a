// The command pipe. The built-in lister runs in a forked copy of the session
// process; anything else is executed after a vfork. Either child gets the
// pipe on its standard descriptors and nothing else of the session: the
// control connection, data sockets, passive listeners and the log socket
// stay with the server, so a child can neither talk to the client nor keep
// a connection alive after the session has let it go.
#include "listing/command_pipe.h"
#include "listing/whole_lines.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <stdio_ext.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "listing/command_words.h"
#include "listing/pattern_expansion.h"
#include "ls/lister.h"
#include "server/signals.h"

namespace wharfd::listing {

namespace {

constexpr const char* builtin_lister_path = "/bin/ls";
constexpr const char* word_separators = " \t\n";

struct CommandPipeChild {
  int stream;
  pid_t pid;
  bool waited = false;  // its status below is known
  int status = 0;
};

// Newest first; only the server process uses it.
std::list<CommandPipeChild> command_pipe_children;

// The session ignores SIGCHLD, so that the system reaps its children
// itself; then no exit status is kept, and a listing cut short by a killed
// lister could not be told from a whole one. While a command pipe's child
// lives the signal has its default disposition (still ignored, but the
// status waits for the wait) and afterwards the one it had.
struct sigaction disposition_before_children {};

void keep_child_status() {
  if (!command_pipe_children.empty()) return;
  struct sigaction keep {};
  keep.sa_handler = SIG_DFL;
  sigemptyset(&keep.sa_mask);
  sigaction(SIGCHLD, &keep, &disposition_before_children);
}

void restore_child_disposition() {
  if (command_pipe_children.empty()) sigaction(SIGCHLD, &disposition_before_children, nullptr);
}

// A child that outlived the session process would list on for nobody, or
// hold its pipe for a program that no longer reads it: it dies with that
// process. Safe after vfork: it only makes system calls.
void die_with_session_process(pid_t session_process) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || getppid() != session_process) _exit(1);
}

// Closes every descriptor above standard error. Safe after vfork: it only
// makes system calls.
void close_other_descriptors() {
  if (close_range(3, ~0U, 0) == 0) return;
  long last = sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (last > 0 ? last : 1024); fd++) close(static_cast<int>(fd));
}

// Puts the child's end of the pipe on its standard descriptors (for reading,
// standard error shares the pipe with standard output).
void connect_child_end(bool reading, const int ends[2]) {
  if (reading) {
    if (ends[1] != 1) {
      dup2(ends[1], 1);
      close(ends[1]);
    }
    dup2(1, 2);
    if (ends[0] != 1 && ends[0] != 2) close(ends[0]);
  } else {
    if (ends[0] != 0) {
      dup2(ends[0], 0);
      close(ends[0]);
    }
    if (ends[1] != 0) close(ends[1]);
  }
  close_other_descriptors();
}

// The lister reads no input: in read mode its standard input, the control
// connection until now, becomes /dev/null, or is closed where a changed
// root has none.
void detach_standard_input() {
  int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd < 0) {
    close(0);
  } else if (null_fd != 0) {
    dup2(null_fd, 0);
    close(null_fd);
  }
}

[[noreturn]] void run_builtin_lister(bool reading, const int ends[2], std::vector<char*>& argv,
                                     pid_t session_process) {
  die_with_session_process(session_process);
  server::reset_signals_in_child();
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  connect_child_end(reading, ends);
  if (reading) detach_standard_input();
  // Anything the session left in the stdio buffers is not the lister's.
  __fpurge(stdout);
  __fpurge(stderr);
  // The session reopened stderr on /dev/null, which left it fully buffered;
  // the lister's messages go out as they happen, ahead of listing lines
  // still buffered, as a terminal's ls would show them.
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  keep_listing_lines_whole();
  optind = 0;
  // exit, not _exit: the lister's buffered output must reach the pipe.
  std::exit(ls::lister_main(static_cast<int>(argv.size() - 1), argv.data()));
}

// A program other than the lister: the child only rearranges descriptors
// and executes, so it need not copy the session process.
pid_t start_program(bool reading, const int ends[2], char** argv) {
  const pid_t session_process = getpid();
  pid_t pid = vfork();
  if (pid == 0) {
    die_with_session_process(session_process);
    connect_child_end(reading, ends);
    execv(argv[0], argv);
    _exit(1);
  }
  return pid;
}

pid_t start_builtin_lister(bool reading, const int ends[2], std::vector<char*>& argv) {
  const pid_t session_process = getpid();
  pid_t pid = fork();
  if (pid == 0) run_builtin_lister(reading, ends, argv, session_process);
  return pid;
}

CommandPipeChild* record_of(int fd) {
  for (CommandPipeChild& record : command_pipe_children)
    if (record.stream == fd) return &record;
  return nullptr;
}

// Waits for the child of `record` once; false if the wait failed.
bool wait_for_child(CommandPipeChild& record) {
  if (record.waited) return true;
  sigset_t blocked;
  sigset_t saved;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGQUIT);
  sigaddset(&blocked, SIGHUP);
  sigprocmask(SIG_BLOCK, &blocked, &saved);
  pid_t waited;
  do {
    waited = waitpid(record.pid, &record.status, 0);
  } while (waited < 0 && errno == EINTR);
  int wait_error = errno;
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  errno = wait_error;
  record.waited = waited == record.pid;
  return record.waited;
}

// The client's operand in a command line: what follows the program path and
// the option words after it (words that begin with "-"), from the character
// after the separator that ends the last of them. Blanks inside it and at
// either end are part of it. Empty when the line holds no more, or more words
// than are taken.
std::string operand_text(const char* line) {
  const char* end_of_word = line;
  for (size_t words = 0;; words++) {
    if (words == command_word_limit) return {};
    const char* start = end_of_word + std::strspn(end_of_word, word_separators);
    if (*start == '\0' || (words > 0 && *start != '-')) break;
    end_of_word = start + std::strcspn(start, word_separators);
  }
  if (*end_of_word == '\0') return {};
  return std::string(end_of_word + 1);
}

// glob gives back a pattern that matches nothing as it was typed; typed text
// that names an existing file is a match all the same.
bool names_something(const std::string& operand, const std::vector<std::string>& paths) {
  if (paths.size() != 1 || paths[0] != operand) return !paths.empty();
  struct stat status;
  return lstat(operand.c_str(), &status) == 0;
}

void append_paths(std::vector<std::string>& paths, std::vector<std::string>& arguments) {
  for (std::string& path : paths) {
    if (arguments.size() > last_argument_slot) break;
    arguments.push_back(std::move(path));
  }
}

// A word's matches in glob's order, or the word itself when it cannot be
// expanded; nothing beyond the last slot.
void append_expansion(const char* word, std::vector<std::string>& arguments) {
  if (arguments.size() > last_argument_slot) return;
  std::vector<std::string> paths;
  if (expand_pattern(word, paths) != 0) {
    arguments.emplace_back(word);
    return;
  }
  append_paths(paths, arguments);
}

}  // namespace

std::vector<std::string> expand_command_words(char* command) {
  const std::string operand = operand_text(command);
  std::vector<char*> words;
  char* position = nullptr;
  while (words.size() < command_word_limit) {
    char* word = strtok_r(words.empty() ? command : nullptr, word_separators, &position);
    if (!word) break;
    words.push_back(word);
  }
  std::vector<std::string> arguments;
  if (words.empty()) return arguments;
  arguments.emplace_back(words[0]);
  size_t options = 1;
  while (options < words.size() && words[options][0] == '-') options++;
  for (size_t i = 1; i < options; i++) append_expansion(words[i], arguments);
  if (operand.find_first_of(word_separators) != std::string::npos) {
    // Without a blank the operand is its one word, expanded just below.
    std::vector<std::string> paths;
    if (expand_pattern(operand.c_str(), paths) != 0) {
      // The walk ran out of its budget: splitting the text would only walk
      // again, word by word. The lister reports it as typed.
      arguments.push_back(operand);
      return arguments;
    }
    if (names_something(operand, paths)) {
      append_paths(paths, arguments);
      return arguments;
    }
  }
  for (size_t i = options; i < words.size() && arguments.size() <= last_argument_slot; i++)
    append_expansion(words[i], arguments);
  return arguments;
}

int command_pipe_open(char* command, const char* mode) {
  if (!mode || (mode[0] != 'r' && mode[0] != 'w') || mode[1] != '\0') return -1;
  bool reading = mode[0] == 'r';
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) < 0) return -1;

  std::vector<std::string> arguments;
  std::vector<char*> argv;
  try {
    arguments = expand_command_words(command);
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
  } catch (const std::bad_alloc&) {
    arguments.clear();
    errno = ENOMEM;
  }
  if (arguments.empty()) {
    int saved = errno;
    close(ends[0]);
    close(ends[1]);
    errno = saved;
    return -1;
  }

  keep_child_status();
  pid_t pid = arguments[0] == builtin_lister_path ? start_builtin_lister(reading, ends, argv)
                                                  : start_program(reading, ends, argv.data());
  if (pid < 0) {
    int saved = errno;
    restore_child_disposition();
    close(ends[0]);
    close(ends[1]);
    errno = saved;
    return -1;
  }
  int ours = reading ? ends[0] : ends[1];
  close(reading ? ends[1] : ends[0]);
  try {
    command_pipe_children.push_front(CommandPipeChild{ours, pid});
  } catch (const std::bad_alloc&) {
    // No record: the stream still works, only its close cannot wait (the
    // monitor reaps the child once the session ends).
    restore_child_disposition();
  }
  return ours;
}

int command_pipe_ending_signal(int fd) {
  CommandPipeChild* record = record_of(fd);
  if (record == nullptr || !wait_for_child(*record)) return -1;
  return WIFSIGNALED(record->status) ? WTERMSIG(record->status) : 0;
}

int command_pipe_close(int fd) {
  auto record = command_pipe_children.begin();
  while (record != command_pipe_children.end() && record->stream != fd) ++record;
  if (record == command_pipe_children.end()) return -1;
  close(fd);
  // The close first: a child still writing ends on its broken pipe.
  const bool waited = wait_for_child(*record);
  const int wait_error = errno;
  const int status = record->status;
  command_pipe_children.erase(record);
  restore_child_disposition();
  if (!waited) {
    errno = wait_error;
    return -1;
  }
  if (WIFSIGNALED(status)) return 1;
  return WEXITSTATUS(status);
}

}  // namespace wharfd::listing
