// The lookup child and the monitor's side of it. The child gives up root
// the way the pre-login process does (groups, gid, uid, the checks, no
// capabilities, NoNewPrivs) but keeps the system's root, for /etc and the
// resolver. No system-call filter: what the resolver calls is whatever the
// NSS modules that nsswitch.conf names call (files, dns, resolve, mdns,
// ldap, loaded when first used), so a list would have to allow executable
// mappings, files and sockets of most families, which is most of what a
// filter is for. What it would still refuse, new processes, is refused by a
// process limit of 0 instead, and the monitor kills the child when its time
// is up. Its answer is a name or nothing, written once, then it exits.
#include "privsep/peer_name.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <optional>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "privsep/spare_session.h"
#include "server/signals.h"
#include "transfer/socket_address.h"

namespace wharfd::privsep {

namespace {

using server::SocketAddress;

// A resolver that hangs holds the session only this long; the resolver's
// own time-outs (resolv.conf) are usually shorter.
constexpr int answer_time_limit_seconds = 10;

// ---------------------------------------------------------------- the child

// An IPv4 client of a dual-stack socket (::ffff:a.b.c.d) is its IPv4
// address: its PTR record is under in-addr.arpa and its A record names it.
SocketAddress plain_form(const SocketAddress& address) {
  const std::optional<in_addr> ipv4 = transfer::mapped_ipv4(address);
  if (!ipv4) return address;
  SocketAddress plain;
  auto* in = reinterpret_cast<sockaddr_in*>(&plain.storage);
  in->sin_family = AF_INET;
  in->sin_addr = *ipv4;
  plain.length = sizeof *in;
  return plain;
}

// getaddrinfo reads "127.1" or "0x7f000001" as an address: a reverse zone
// that answers with one would pass the forward check without any lookup.
bool is_numeric_address(const char* name) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* results = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &results) != 0) return false;
  freeaddrinfo(results);
  return true;
}

bool forward_lookup_gives(const char* name, const SocketAddress& client) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;      // the A and the AAAA records
  hints.ai_socktype = SOCK_STREAM;  // one result per address
  addrinfo* results = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &results) != 0) return false;
  bool found = false;
  for (const addrinfo* result = results; result != nullptr && !found; result = result->ai_next) {
    SocketAddress candidate;
    if (result->ai_addrlen > sizeof candidate.storage) continue;
    std::memcpy(&candidate.storage, result->ai_addr, result->ai_addrlen);
    candidate.length = result->ai_addrlen;
    found = transfer::same_host(plain_form(candidate), client);
  }
  freeaddrinfo(results);
  return found;
}

// The name the client's reverse zone gives, when the name's own records
// lead back to the client; empty otherwise.
std::string verified_name(const SocketAddress& peer) {
  const SocketAddress client = plain_form(peer);
  char name[NI_MAXHOST] = "";
  if (getnameinfo(client.get(), client.length, name, sizeof name, nullptr, 0, NI_NAMEREQD) != 0) return "";
  if (is_numeric_address(name) || !forward_lookup_gives(name, client)) return "";
  return name;
}

// Nothing the monitor holds but the answer's pipe: not the client's
// connection (0 and 1 become /dev/null), not the log socket (closed with
// closelog, or a later syslog call would write to whatever took its number).
void keep_only(int answer) {
  closelog();
  let_go_of_connection();
  if (answer != 3) {
    dup2(answer, 3);
    close(answer);
  }
  close_range(4, ~0U, 0);
}

// Counted per real user, and the account has this process already: fork
// and thread creation fail from here on.
bool forbid_new_processes() {
  const rlimit none{0, 0};
  return setrlimit(RLIMIT_NPROC, &none) == 0;
}

[[noreturn]] void answer_and_exit(int answer, const std::string& name) {
  const char* next = name.data();
  size_t left = name.size();
  while (left > 0) {
    const ssize_t written = write(answer, next, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) _exit(1);
    next += written;
    left -= static_cast<size_t>(written);
  }
  _exit(0);
}

[[noreturn]] void run_lookup_child(int answer, const SocketAddress& peer, const Identity& account, pid_t monitor) {
  server::reset_signals_in_child();
  keep_only(answer);
  if (!die_with_monitor(monitor) || !take_groups(account) || !take_user(account) || !identity_holds(account) ||
      !shed_capabilities() || !forbid_new_processes())
    _exit(1);
  answer_and_exit(3, verified_name(peer));
}

// ---------------------------------------------------------------- the monitor

// The session ignores SIGCHLD, which has the kernel discard the statuses of
// children; the lookup's status tells a crash from an answer.
class ChildStatusesKept {
 public:
  ChildStatusesKept() {
    struct sigaction keep {};
    keep.sa_handler = SIG_DFL;
    sigemptyset(&keep.sa_mask);
    sigaction(SIGCHLD, &keep, &saved_);
  }
  ChildStatusesKept(const ChildStatusesKept&) = delete;
  ChildStatusesKept& operator=(const ChildStatusesKept&) = delete;
  ~ChildStatusesKept() { sigaction(SIGCHLD, &saved_, nullptr); }

 private:
  struct sigaction saved_ {};
};

using Clock = std::chrono::steady_clock;

timespec time_until(Clock::time_point deadline) {
  const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  return timespec{seconds.count(), std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count()};
}

// The session's termination signals are let in only inside ppoll, so one
// that comes during the lookup ends the session here, not after it.
bool wait_readable(int fd, Clock::time_point deadline) {
  sigset_t termination, open_mask;
  sigemptyset(&termination);
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&termination, s);
  sigprocmask(SIG_BLOCK, &termination, &open_mask);
  int ready;
  for (;;) {
    server::run_pending_signal_work();
    pollfd waited{fd, POLLIN, 0};
    const timespec left = time_until(deadline);
    ready = ppoll(&waited, 1, &left, &open_mask);
    if (ready >= 0 || errno != EINTR) break;
  }
  sigprocmask(SIG_SETMASK, &open_mask, nullptr);
  return ready > 0;
}

enum class Outcome { answered, timed_out, unusable };

struct Answer {
  Outcome outcome = Outcome::unusable;
  std::string text;
};

// Everything up to the end of the pipe, at most NI_MAXHOST - 1 bytes (the
// most getnameinfo writes): more is no name.
Answer read_answer(int fd) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(answer_time_limit_seconds);
  char buffer[NI_MAXHOST];
  size_t used = 0;
  for (;;) {
    if (!wait_readable(fd, deadline)) return {Outcome::timed_out, ""};
    const ssize_t got = read(fd, buffer + used, sizeof buffer - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) return {Outcome::answered, std::string(buffer, used)};
    used += static_cast<size_t>(got);
    if (used == sizeof buffer) return {};
  }
}

// The child has closed its pipe by exiting, or it is out of time or up to
// something else: killed either way (a child that is exiting keeps its
// status), and reaped.
bool ended_well(pid_t child) {
  kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
    server::run_pending_signal_work();
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string numeric_address(const SocketAddress& peer) {
  char text[NI_MAXHOST] = "";
  getnameinfo(peer.get(), peer.length, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  return text;
}

// The child's name, or empty: after a failure of any kind the session is
// known by its address.
std::string ask_lookup_child(const SocketAddress& peer, const Identity& account) {
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
    syslog(LOG_ERR, "peer name lookup: pipe: %m");
    return "";
  }
  transfer::Descriptor reading(pipe_ends[0]);
  transfer::Descriptor writing(pipe_ends[1]);
  const ChildStatusesKept statuses;
  const pid_t monitor = getpid();
  const pid_t child = fork();
  if (child < 0) {
    syslog(LOG_ERR, "peer name lookup: fork: %m");
    return "";
  }
  if (child == 0) {
    reading.reset();
    run_lookup_child(writing.release(), peer, account, monitor);
  }
  writing.reset();
  const Answer answer = read_answer(reading.get());
  const bool well = ended_well(child);
  if (answer.outcome == Outcome::timed_out) {
    syslog(LOG_WARNING, "peer name lookup: no answer in %d seconds", answer_time_limit_seconds);
    return "";
  }
  if (answer.outcome != Outcome::answered || !well ||
      (!answer.text.empty() && !is_plain_host_name(answer.text))) {
    syslog(LOG_WARNING, "peer name lookup: unusable answer");
    return "";
  }
  return answer.text;
}

}  // namespace

bool is_plain_host_name(std::string_view name) {
  if (name.empty() || name.size() >= NI_MAXHOST) return false;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_';
    if (!plain) return false;
  }
  return true;
}

PeerName find_peer_name(const SocketAddress& peer, const Identity& account) {
  PeerName found;
  found.address = numeric_address(peer);
  found.name = ask_lookup_child(peer, account);
  return found;
}

}  // namespace wharfd::privsep
