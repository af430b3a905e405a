// Fuzz target: the control connection of a session. Each input is one
// session: its first byte picks the fixture state, the rest is everything
// the client sends, byte for byte (Telnet sequences, line ends, lengths),
// followed by the end of the client's stream. The real line reader, lexer,
// grammar and actions run; the session ends through end_session as a real
// one does (see fuzz_support.h).
//
// First byte:  bits 0-1  0 fresh (root, not logged in), 1 logged in as the
//                        fixture user, 2 logged in as a guest, 3 as 1
//              bits 2-3  control addresses: 0 IPv4, 1 IPv6, 2 IPv4-mapped
//              bit 4     debug (command echo), bit 5 logging twice
//              bit 6     image type
//              bit 7     TLS configured, the control connection already
//                        protected (AUTH then answers 503 and starts no
//                        TLS), PROT P's layer registered; with state 3
//                        --tls-required=all, else logins
//
// The actions touch the file system, fork the lister and open data
// connections, so the target refuses to run outside the sandbox that
// tools/fuzz.sh sets up: a read-only root file system with one writable
// work directory, and a private network namespace. The fixture's control
// addresses belong to no interface there, so every data connection (the
// active socket's bind, the passive listener's bind) fails at once through
// the server's own error paths instead of waiting for a peer.
// The logged-in fixture user is nobody; its working directory is a fixture
// tree in the work directory, with one world-writable "incoming" directory
// that is emptied before every input (as is the one in the home directory
// that tools/fuzz.sh gives the accounts of the fixture /etc).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "server/session.h"
#include "server/settings.h"
#include "server/signals.h"
#include "command/command_table.h"
#include "tls/data_channel.h"
#include "tls/protection.h"
#include "tls/tls_settings.h"
#include "transfer/data_protection.h"

namespace {

using wharfd::fuzz::invariant_failed;
using wharfd::server::session;
using wharfd::server::settings;

std::string session_directory;
std::string incoming_directory;
std::string home_incoming_directory;
int original_directory = -1;
uid_t fixture_uid = 65534;
gid_t fixture_gid = 65534;

void write_file(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) invariant_failed("cannot create a fixture file");
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

std::string describe(int fd) {
  char target[256];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
}

int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_DP)
    rmdir(path);
  else
    unlink(path);
  return 0;
}

// A small tree for the file commands and listings: files, a directory, a
// symbolic link, a dangling one, and a directory the user may not write.
void create_fixture_tree() {
  const char* work = std::getenv("WHARFD_FUZZ_WORK");
  std::string base = work ? work : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  // One per fuzzing process (tools/fuzz.sh may run several workers).
  session_directory = base + "/session." + std::to_string(getpid());
  nftw(session_directory.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  if (mkdir(session_directory.c_str(), 0755) < 0) invariant_failed("cannot create the session directory");
  const std::string& d = session_directory;
  mkdir((d + "/pub").c_str(), 0755);
  write_file(d + "/pub/hello.txt", "hello\nworld\n");
  write_file(d + "/readme", "line one\r\nline two\n\n");
  write_file(d + "/empty", "");
  mkdir((d + "/locked").c_str(), 0700);
  if (symlink("pub/hello.txt", (d + "/link").c_str()) < 0 || symlink("missing", (d + "/dangling").c_str()) < 0)
    invariant_failed("cannot create the fixture links");
  incoming_directory = d + "/incoming";
  // The fixture accounts' shared home (tools/fuzz.sh), for real logins.
  home_incoming_directory = base + "/home/incoming";
}

void reset_incoming_directory(const std::string& directory) {
  nftw(directory.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  mkdir(directory.c_str(), 0777);
  chmod(directory.c_str(), 01777);
}

bool root_is_read_only() {
  struct statvfs status;
  return statvfs("/", &status) == 0 && (status.f_flag & ST_RDONLY);
}

// Open descriptors other than the kept wtmp one (opened at the first
// login record and held for the life of the process, by design).
std::set<int> open_descriptors() {
  std::set<int> fds;
  DIR* directory = opendir("/proc/self/fd");
  if (!directory) return fds;
  int own = dirfd(directory);
  while (dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own && describe(fd) != "/var/log/wtmp") fds.insert(fd);
  }
  closedir(directory);
  return fds;
}

// A session that ends has released every descriptor a command opened (the
// passive listener and data socket are closed by run_session), and it has
// closed none that it did not open.
void check_descriptors(const std::set<int>& before) {
  std::set<int> after = open_descriptors();
  if (after == before) return;
  for (int fd : after)
    if (!before.count(fd)) std::fprintf(stderr, "left open: %d %s\n", fd, describe(fd).c_str());
  for (int fd : before)
    if (!after.count(fd)) std::fprintf(stderr, "closed: %d\n", fd);
  invariant_failed("the session's descriptors changed");
}

void set_fixture_state(uint8_t flags) {
  wharfd::fuzz::reset_session_state();
  int family = (flags >> 2) & 3;
  wharfd::fuzz::set_control_addresses(static_cast<wharfd::fuzz::PeerFamily>(family == 3 ? 0 : family));
  settings.debug = flags & 0x10;
  settings.logging = flags & 0x20 ? 2 : 0;
  if (flags & 0x40) session.transfer_type = wharfd::server::transfer_type_image;
  umask(settings.default_umask);
  int state = flags & 3;
  const bool tls = flags & 0x80;
  wharfd::command::offer_security_commands(tls);
  wharfd::tls::protection = wharfd::tls::Protection{tls, false, false};
  wharfd::tls::tls_settings.required =
      !tls ? wharfd::tls::Requirement::none : state == 3 ? wharfd::tls::Requirement::all : wharfd::tls::Requirement::logins;
  wharfd::transfer::set_data_protection(tls ? &wharfd::tls::data_channel_layer() : nullptr);
  if (state == 0) return;
  auto& credentials = session.credentials;
  credentials.logged_in = true;
  credentials.guest = state == 2;
  credentials.name = state == 2 ? "ftp" : "nobody";
  credentials.uid = fixture_uid;
  credentials.gid = fixture_gid;
  credentials.home_dir = session_directory;
  credentials.start_dir = state == 2 ? "/" : session_directory;
  std::strcpy(session.login_line, "ftp1");
  if (setegid(fixture_gid) < 0 || seteuid(fixture_uid) < 0) invariant_failed("switching to the fixture user");
}

void restore_fuzzer_identity() {
  if (getuid() == 0 && (seteuid(0) < 0 || setegid(0) < 0)) invariant_failed("restoring root");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!root_is_read_only() && !std::getenv("WHARFD_FUZZ_UNSANDBOXED")) {
    std::fprintf(stderr,
                 "fuzz_control runs file commands with fuzzed paths: run it through tools/fuzz.sh "
                 "(read-only root, no network), or set WHARFD_FUZZ_UNSANDBOXED=1 on a throwaway machine\n");
    std::exit(2);
  }
  if (getuid() != 0) {
    fixture_uid = getuid();
    fixture_gid = getgid();
  }
  original_directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  create_fixture_tree();
  wharfd::fuzz::null_descriptor();
  // The session's own signal dispositions (SIGPIPE, SIGURG, SIGALRM, and
  // SIGCHLD ignored, which the command pipe relies on), but libFuzzer keeps
  // the termination signals so that it can stop and report.
  struct sigaction saved[4];
  const int kept[4] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
  for (int i = 0; i < 4; i++) sigaction(kept[i], nullptr, &saved[i]);
  wharfd::server::install_session_signal_handlers();
  for (int i = 0; i < 4; i++) sigaction(kept[i], &saved[i], nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  reset_incoming_directory(incoming_directory);
  if (access(home_incoming_directory.c_str(), F_OK) == 0) reset_incoming_directory(home_incoming_directory);
  if (chdir(session_directory.c_str()) < 0) invariant_failed("chdir to the session directory");
  std::set<int> descriptors = open_descriptors();
  set_fixture_state(data[0]);
  wharfd::fuzz::run_session(data + 1, size - 1);
  restore_fuzzer_identity();
  if (fchdir(original_directory) < 0) invariant_failed("chdir back");
  check_descriptors(descriptors);
  return 0;
}
