// Fuzz target: the built-in lister, called in this process as the command
// pipe's child calls it, with fuzzed option letters and operands over a
// fixture tree that has every kind of entry the formats distinguish: sizes
// from 0 to beyond 32 bits, modes with set-id and sticky bits, owners
// without names, times before 1970 and after 2038, unprintable and long
// names, links (dangling, looping, to directories), a fifo, a socket, a
// device, wide directories for the column formats.
//
// Standard output is either /dev/null (the command pipe's case: one name a
// line) or a pseudo-terminal drained by a thread, with COLUMNS from the
// input, so that the terminal formats and widths are reached too.
//
// Input: byte 0 picks the output (bit 0: terminal) and COLUMNS (bits 1-3);
// the rest makes up to 8 arguments: option clusters, fixture operands, or
// raw strings. WHARFD_FUZZ_TRACE=1 prints each run's arguments.
#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <pty.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fuzz_support.h"
#include "ls/lister.h"

namespace {

using wharfd::fuzz::invariant_failed;

std::string tree;
int tree_fd = -1;
int original_directory = -1;
int null_fd = -1;
int terminal_fd = -1;

void make_file(const std::string& name, off_t size, mode_t mode, time_t mtime) {
  std::string path = tree + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0 || ftruncate(fd, size) < 0) invariant_failed("cannot create a fixture file");
  close(fd);
  chmod(path.c_str(), mode);
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void make_link(const std::string& name, const char* target) {
  if (symlink(target, (tree + "/" + name).c_str()) < 0) invariant_failed("cannot create a fixture link");
}

void create_tree() {
  const char* work = std::getenv("WHARFD_FUZZ_WORK");
  std::string base = work ? work : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  tree = base + "/lister-tree.XXXXXX";
  if (!mkdtemp(tree.data())) invariant_failed("mkdtemp");
  for (const char* d : {"dir", "dir/sub", "dir/sub/deeper", "wide", "empty", "sticky", "locked"})
    mkdir((tree + "/" + d).c_str(), 0755);
  chmod((tree + "/sticky").c_str(), 01777);
  chmod((tree + "/locked").c_str(), 0);
  make_file("zero", 0, 0644, 0);
  make_file("one", 1, 0600, 1577934245);
  make_file("big", off_t{5} << 32, 0644, 4102444800);   // 20 GiB sparse, year 2100
  make_file("setid", 10, 04755 | 02000, -86400);         // a day before 1970
  make_file("dir/sub/deeper/leaf", 3, 0444, 946684800);
  make_file(std::string("ctl\001\177name"), 2, 0644, 1000000000);
  make_file("with space", 2, 0644, 1000000000);
  make_file(std::string(200, 'n'), 2, 0644, 1000000000);
  make_file("nobody-owns", 7, 0640, 1600000000);
  if (chown((tree + "/nobody-owns").c_str(), 54321, 54321) < 0 && getuid() == 0)
    invariant_failed("chown of a fixture file");
  for (int i = 0; i < 40; i++) make_file("wide/entry" + std::to_string(i * 7919 % 1000), i * 37, 0644, static_cast<time_t>(i) * 100000000);
  make_link("link", "one");
  make_link("dangling", "missing");
  make_link("loop", "loop");
  make_link("dirlink", "dir");
  make_link("dir/sub/up", "../..");  // a cycle for -R with -L
  if (link((tree + "/one").c_str(), (tree + "/hardlink").c_str()) < 0) invariant_failed("cannot create a hard link");
  mkfifo((tree + "/fifo").c_str(), 0644);
  if (getuid() == 0) mknod((tree + "/null-device").c_str(), S_IFCHR | 0666, makedev(1, 3));
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = tree + "/socket";
  if (socket_path.size() < sizeof address.sun_path) {
    std::strcpy(address.sun_path, socket_path.c_str());
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  close(s);
  tree_fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// A raw pseudo-terminal whose output a thread throws away.
void open_terminal() {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) < 0) return;
  termios mode;
  tcgetattr(slave, &mode);
  cfmakeraw(&mode);
  tcsetattr(slave, TCSANOW, &mode);
  winsize window{};
  window.ws_col = 100;
  window.ws_row = 40;
  ioctl(slave, TIOCSWINSZ, &window);
  terminal_fd = slave;
  std::thread([master] {
    // A signal (libFuzzer's timer among them) must not end the drain: the
    // terminal would fill and the next listing to it would block.
    char buffer[65536];
    for (;;) {
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0 && !(n < 0 && errno == EINTR)) break;
    }
  }).detach();
}

const char* const operands[] = {".",    "dir",        "dir/sub", "wide",  "empty",      "sticky",     "locked",
                                "zero", "one",        "big",     "setid", "link",       "dangling",   "loop",
                                "dirlink", "hardlink", "fifo",   "socket", "null-device", "nobody-owns", "missing",
                                "with space", "ctl\001\177name", "", "dir/sub/deeper/leaf", "(absolute)"};
const char letters[] = "1ACFLRSTWacdfgiklmnopqrstux-?Z";
const char* const column_values[] = {nullptr, "0", "1", "-7", "80", "100000", "2147483648", "abc"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  original_directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  create_tree();
  open_terminal();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzedDataProvider in(data + 1, size - 1);
  bool terminal = (data[0] & 1) && terminal_fd >= 0;
  const char* columns = column_values[(data[0] >> 1) & 7];
  if (columns)
    setenv("COLUMNS", columns, 1);
  else
    unsetenv("COLUMNS");

  std::vector<std::string> args = {"/bin/ls"};
  while (args.size() < 9 && in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0:
      case 1: {
        std::string cluster = "-";
        size_t count = in.ConsumeIntegralInRange(1, 5);
        for (size_t i = 0; i < count; i++) cluster += letters[in.ConsumeIntegralInRange<size_t>(0, sizeof letters - 2)];
        args.push_back(cluster);
        break;
      }
      case 2: {
        std::string operand = operands[in.ConsumeIntegralInRange<size_t>(0, std::size(operands) - 1)];
        args.push_back(operand == "(absolute)" ? tree + "/dir" : operand);
        break;
      }
      default: {
        // Any text as a name, but one name inside the tree: a walk of "/" or
        // "../.." with -R would spend the run on the whole file system.
        std::string name = in.ConsumeRandomLengthString(32);
        std::replace(name.begin(), name.end(), '/', '_');
        args.push_back(name);
        break;
      }
    }
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  if (std::getenv("WHARFD_FUZZ_TRACE")) {
    std::fprintf(stderr, "%s COLUMNS=%s:", terminal ? "terminal" : "pipe", columns ? columns : "(unset)");
    for (const std::string& a : args) std::fprintf(stderr, " [%s]", a.c_str());
    std::fprintf(stderr, "\n");
  }
  std::fflush(stdout);
  int saved_stdout = dup(STDOUT_FILENO);
  dup2(terminal ? terminal_fd : null_fd, STDOUT_FILENO);
  if (fchdir(tree_fd) < 0) invariant_failed("chdir to the tree");
  int status = wharfd::ls::lister_main(static_cast<int>(args.size()), argv.data());
  std::fflush(stdout);
  dup2(saved_stdout, STDOUT_FILENO);
  close(saved_stdout);
  if (fchdir(original_directory) < 0) invariant_failed("chdir back");
  if (status != 0 && status != 1) invariant_failed("lister status other than 0 or 1");
  return 0;
}
