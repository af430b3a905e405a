// The floor of a privilege-separated login: per connection what a server of
// that design cannot leave out, and nothing else.
//
// A root monitor per connection looks up the peer's name and the local
// host's canonical name, then forks a pre-login process: nobody, chrooted to
// an empty directory, no new privileges, and a system-call filter of an
// allow-list's length. That process sends the greeting, reads USER and PASS
// and hands each to the monitor. The monitor looks the account up (passwd,
// shadow, the refused-users file), checks the password with crypt_r against
// the shadow entry, writes the login record to wtmp and forks the login
// process: the account's groups and ids, its home, a longer filter; it
// answers PWD and QUIT. The monitor waits for it and writes the logout
// record. No options, limits, timers, signal handlers or log.
//
// A program of its own, linked as wharfd is (the C library and libcrypt
// shared, the C++ runtime static), since every mapping a process has costs
// at each fork and exit: the benchmark's client, with OpenSSL mapped, would
// make a dearer floor.
//
// usage: privfloor LISTENING-DESCRIPTOR EMPTY-DIRECTORY
#include <crypt.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

// Filter lengths of a pre-login and a logged-in allow-list.
constexpr int pre_login_regions = 45;
constexpr int login_regions = 57;

void say(int fd, const std::string& text) {
  if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) _exit(1);
}

// Command lines from the control connection, through this process's buffer.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}

  std::string next() {
    size_t nl;
    while ((nl = pending_.find('\n')) == std::string::npos) {
      char chunk[512];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(n == 0 ? 0 : 1);
      pending_.append(chunk, static_cast<size_t>(n));
    }
    std::string line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

 private:
  int fd_;
  std::string pending_;
};

// One message each way on the monitor's channel.
void hand_over(int channel, const std::string& text) {
  if (send(channel, text.data(), text.size(), MSG_NOSIGNAL) < 0) _exit(1);
}

std::string take(int channel) {
  char buffer[1024];
  ssize_t n = recv(channel, buffer, sizeof buffer, 0);
  if (n <= 0) _exit(1);
  return std::string(buffer, static_cast<size_t>(n));
}

// A binary search over `regions` runs of call numbers, the shape of a real
// allow-list. Its bounds lie above every real call, so every call takes
// the same comparisons down to the allowed region below them.
void emit_search(std::vector<sock_filter>& program, int low, int high, size_t allow_at, size_t refuse_at) {
  if (low == high) {
    size_t target = (low % 2 == 0) ? allow_at : refuse_at;
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JA, static_cast<uint32_t>(target - program.size() - 1), 0, 0));
    return;
  }
  int middle = (low + high + 1) / 2;
  size_t at = program.size();
  program.push_back({});
  emit_search(program, low, middle - 1, allow_at, refuse_at);
  size_t right = program.size();
  emit_search(program, middle, high, allow_at, refuse_at);
  program[at] = BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, static_cast<uint32_t>(1000 + 2 * middle),
                         static_cast<uint8_t>(right - at - 1), 0);
}

void load_filter(int regions) {
  std::vector<sock_filter> program{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  const size_t allow_at = 1 + 2 * static_cast<size_t>(regions) - 1;
  emit_search(program, 0, regions - 1, allow_at, allow_at + 1);
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
  sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0 || syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) < 0)
    _exit(1);
}

bool listed_in(const char* path, const std::string& word) {
  FILE* f = std::fopen(path, "re");
  if (!f) return false;
  char line[256];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f)) {
    line[std::strcspn(line, "\r\n")] = '\0';
    found = word == line;
  }
  std::fclose(f);
  return found;
}

void write_wtmp(const std::string& user, const std::string& host) {
  utmp record{};
  record.ut_type = user.empty() ? DEAD_PROCESS : USER_PROCESS;
  record.ut_pid = getpid();
  std::snprintf(record.ut_line, sizeof record.ut_line, "ftp%d", static_cast<int>(getpid()));
  std::strncpy(record.ut_user, user.c_str(), sizeof record.ut_user);
  std::strncpy(record.ut_host, host.c_str(), sizeof record.ut_host);
  timeval now{};
  gettimeofday(&now, nullptr);
  record.ut_tv.tv_sec = static_cast<int32_t>(now.tv_sec);
  record.ut_tv.tv_usec = static_cast<int32_t>(now.tv_usec);
  int fd = open("/var/log/wtmp", O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  if (flock(fd, LOCK_EX) == 0) {
    if (write(fd, &record, sizeof record) < 0) {
    }
    flock(fd, LOCK_UN);
  }
  close(fd);
}

std::string local_host_name() {
  char name[256] = "";
  gethostname(name, sizeof name - 1);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return name;
  char canonical[NI_MAXHOST];
  std::string result = getnameinfo(found->ai_addr, found->ai_addrlen, canonical, sizeof canonical, nullptr, 0,
                                   NI_NAMEREQD) == 0 ? canonical : name;
  freeaddrinfo(found);
  return result;
}

[[noreturn]] void run_pre_login(int connection, int channel, const char* empty_root) {
  if (setgroups(1, &nogroup) < 0 || setresgid(nogroup, nogroup, nogroup) < 0 || chroot(empty_root) < 0 ||
      chdir("/") < 0 || setresuid(nobody, nobody, nobody) < 0)
    _exit(1);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  load_filter(pre_login_regions);
  Lines lines(connection);
  say(connection, "220 floor ready.\r\n");
  std::string line = lines.next();
  if (line.compare(0, 5, "USER ") != 0) _exit(1);
  hand_over(channel, line.substr(5));
  if (take(channel) != "k") _exit(1);
  say(connection, "331 Password required.\r\n");
  line = lines.next();
  if (line.compare(0, 5, "PASS ") != 0) _exit(1);
  hand_over(channel, line.substr(5));
  if (take(channel) != "y") say(connection, "530 Login incorrect.\r\n");
  _exit(0);
}

[[noreturn]] void run_login(int connection, const passwd& account) {
  if (initgroups(account.pw_name, account.pw_gid) < 0 ||
      setresgid(account.pw_gid, account.pw_gid, account.pw_gid) < 0 ||
      setresuid(account.pw_uid, account.pw_uid, account.pw_uid) < 0 || chdir(account.pw_dir) < 0)
    _exit(1);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  load_filter(login_regions);
  const std::string home = account.pw_dir;
  Lines lines(connection);
  say(connection, "230 User logged in.\r\n");
  for (;;) {
    std::string line = lines.next();
    if (line == "PWD") {
      say(connection, "257 \"" + home + "\"\r\n");
    } else if (line == "QUIT") {
      say(connection, "221 Goodbye.\r\n");
      _exit(0);
    } else {
      say(connection, "502 Not here.\r\n");
    }
  }
}

[[noreturn]] void run_monitor(int connection, const sockaddr_storage& peer, socklen_t peer_length,
                              const char* empty_root) {
  signal(SIGCHLD, SIG_DFL);
  int one = 1;
  setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char host[NI_MAXHOST] = "";
  getnameinfo(reinterpret_cast<const sockaddr*>(&peer), peer_length, host, sizeof host, nullptr, 0, 0);
  const std::string local = local_host_name();
  int channel[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) < 0) _exit(1);
  pid_t pre_login = fork();
  if (pre_login < 0) _exit(1);
  if (pre_login == 0) {
    close(channel[0]);
    run_pre_login(connection, channel[1], empty_root);
  }
  close(channel[1]);
  const std::string user = take(channel[0]);
  passwd* entry = getpwnam(user.c_str());
  spwd* shadow = entry ? getspnam(user.c_str()) : nullptr;
  if (!entry || !shadow || listed_in("/etc/ftpusers", user)) _exit(1);
  passwd account = *entry;
  std::string name = entry->pw_name, home = entry->pw_dir, hash = shadow->sp_pwdp;
  account.pw_name = name.data();
  account.pw_dir = home.data();
  hand_over(channel[0], "k");
  const std::string password = take(channel[0]);
  static crypt_data scratch;
  const char* computed = crypt_r(password.c_str(), hash.c_str(), &scratch);
  const bool good = computed && hash == computed;
  hand_over(channel[0], good ? "y" : "n");
  waitpid(pre_login, nullptr, 0);
  if (!good) _exit(0);
  write_wtmp(user, host);
  pid_t login = fork();
  if (login < 0) _exit(1);
  if (login == 0) {
    close(channel[0]);
    run_login(connection, account);
  }
  close(connection);
  waitpid(login, nullptr, 0);
  write_wtmp("", "");
  _exit(0);
}

[[noreturn]] void serve(int listener, const std::string& empty_root) {
  signal(SIGCHLD, SIG_IGN);
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    int connection = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
      _exit(1);
    }
    pid_t monitor = fork();
    if (monitor == 0) {
      close(listener);
      run_monitor(connection, peer, peer_length, empty_root.c_str());
    }
    close(connection);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: privfloor LISTENING-DESCRIPTOR EMPTY-DIRECTORY\n");
    return 2;
  }
  serve(std::atoi(argv[1]), argv[2]);
}
