// Start-up of a session: options, system log, the control connection on
// descriptors 0 and 1 (from a super-server, or from the daemon's listener,
// which starts every session the same way: session_launch.h), its socket
// options and the first lines of the greeting. Then this process becomes the
// session's monitor and forks the pre-login process, which sends the 220
// line and runs the command loop. In daemon mode the started process
// becomes the listener instead.
#include "privsep/startup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <error.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/prctl.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "auth/login.h"
#include "ls/lister.h"
#include "privsep/channel.h"
#include "privsep/identity.h"
#include "privsep/monitor.h"
#include "privsep/peer_name.h"
#include "privsep/serving_processes.h"
#include "privsep/spare_session.h"
#include "server/host_name.h"
#include "server/listener.h"
#include "server/log_line.h"
#include "server/passed_sockets.h"
#include "server/readiness.h"
#include "server/replies.h"
#include "server/session.h"
#include "server/session_launch.h"
#include "server/session_hooks.h"
#include "server/signals.h"
#include "server/start_up_failure.h"
#include "transfer/transfer_log.h"
#include "transfer/urgent.h"

namespace wharfd::privsep {

namespace {

using namespace server;

StartupExtension extensions[4];
size_t extension_count = 0;

void run_extensions(void (*StartupExtension::*hook)()) {
  for (size_t i = 0; i < extension_count; i++)
    if (extensions[i].*hook) (extensions[i].*hook)();
}

void run_serving_extensions() { run_extensions(&StartupExtension::serving_started); }

// Started with 0, 1 or 2 closed, the first descriptors this process opens
// (the log socket, the listening sockets) would take their numbers, and
// what later makes 0-2 /dev/null, or writes to standard error, would hit
// them: the daemon's listener lost its socket and served nothing. Filled
// with /dev/null first, before anything is opened.
void fill_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number: this one, as those below it are open.
    if (open("/dev/null", O_RDWR) != fd) error(1, errno, "/dev/null");
  }
}

// One connection passed as descriptor 3 (socket activation with Accept=yes
// but without StandardInput=socket) is served as if it were on 0 and 1.
void adopt_passed_connection(std::vector<int>& passed) {
  if (settings.daemon_mode || passed.size() != 1 || !is_connected_stream_socket(passed[0])) return;
  dup2(passed[0], 0);
  dup2(passed[0], 1);
  close(passed[0]);
  passed.clear();
}

// The client of the connection on 0 and 1.
void find_peer_address() {
  session.peer_addr.length = sizeof session.peer_addr.storage;
  if (getpeername(0, session.peer_addr.get(), &session.peer_addr.length) < 0) {
    // Started by hand, from a terminal or a script: say how wharfd is meant to run.
    if (errno == ENOTSOCK)
      fail_start_up("standard input is not a network connection; start it from inetd, xinetd or systemd, "
                    "or run it with -D");
    fail_start_up("getpeername: %m");
  }
}

void prepare_control_socket() {
  session.local_addr.length = sizeof session.local_addr.storage;
  if (getsockname(0, session.local_addr.get(), &session.local_addr.length) < 0) fail_start_up("getsockname: %m");
  int on = 1;
  if (session.local_addr.family() == AF_INET) {
    int tos = IPTOS_LOWDELAY;
    if (setsockopt(0, IPPROTO_IP, IP_TOS, &tos, sizeof tos) < 0)
      syslog(LOG_WARNING, "setsockopt (IP_TOS): %m");
  }
  if (setsockopt(0, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on) < 0) syslog(LOG_ERR, "setsockopt: %m");
  if (setsockopt(0, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0)
    syslog(LOG_WARNING, "setsockopt (SO_KEEPALIVE): %m");
  if (fcntl(0, F_SETOWN, getpid()) < 0) syslog(LOG_ERR, "fcntl F_SETOWN: %m");
  // Replies are whole lines flushed one at a time; without this a reply
  // that follows an unacknowledged one (226 after 150) waits for the
  // client's delayed acknowledgement. A failure only costs speed.
  setsockopt(0, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The name comes from an unprivileged child (peer_name.h); the log line
// carries the address beside a name, since the name is only as good as
// the client's DNS.
void name_the_peer(const Identity& account) {
  const PeerName peer = find_peer_name(session.peer_addr, account);
  session.remote_host = copy_string(peer.shown().c_str());
  session.credentials.remote_host = session.remote_host;
  if (!settings.logging) return;
  if (peer.name.empty())
    syslog(LOG_INFO, "connection from %s", peer.address.c_str());
  else
    syslog(LOG_INFO, "connection from %s [%s]", peer.name.c_str(), peer.address.c_str());
}

// Everything of the greeting that needs /etc, read here; the pre-login
// process sends it (through TLS, when the connection is implicitly secure).
Greeting read_greeting() {
  Greeting greeting;
  greeting.nologin = read_text_lines("/etc/nologin");
  if (greeting.nologin) return greeting;
  session.host_name = local_host_name();
  // Nothing may reach the client ahead of the greeting: the failure goes to
  // the log, and the greeting (and STAT) show "localhost" in place of a name.
  if (!session.host_name) syslog(LOG_ERR, "local host name: %m");
  greeting.welcome = read_text_lines("/etc/ftpwelcome");
  return greeting;
}

// Once the start-up can no longer fail, standard error is no longer the
// starter's to read: nothing a session (or a library in it) prints goes there.
void let_go_of_starter_stderr() {
  if (!std::freopen("/dev/null", "w", stderr)) close(2);
}

// The transfer log's file, on a descriptor above 2 (-1 with errno): never
// one of 0 to 2, which are the control connection and standard error,
// reopened on /dev/null below.
int open_transfer_log_file(const char* path) {
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY, 0640);
  if (fd >= 0 && fd <= 2) {
    int moved = fcntl(fd, F_DUPFD, 3);
    close(fd);
    fd = moved;
  }
  return fd;
}

// Opened while the process is still root and sees the whole file system;
// the descriptor stays open for every process the session becomes, which
// appends to it (and in the daemon's listener, for its sessions to fall
// back on).
void open_transfer_log() {
  if (settings.xferlog_path.empty()) return;
  const char* path = settings.xferlog_path.c_str();
  int fd = open_transfer_log_file(path);
  if (fd < 0) fail_start_up("cannot open the transfer log %s: %m", path);
  transfer::use_transfer_log(fd);
}

// The daemon opened the transfer log when it started; a session it serves
// opens the file again when its client comes, so that a log rotated in the
// meantime (moved aside, a new file made) gets this session's lines. When
// that fails, the lines go where the daemon's descriptor leads.
void reopen_transfer_log(const ListenerHandOver& listener) {
  if (listener.transfer_log < 0) return;
  transfer::use_transfer_log(listener.transfer_log);
  const char* path = settings.xferlog_path.c_str();
  const int fd = open_transfer_log_file(path);
  if (fd < 0) {
    syslog(LOG_ERR, "transfer log %s: %m", path);
    return;
  }
  close(transfer::transfer_log_descriptor());
  transfer::use_transfer_log(fd);
}

// Every session changes its ids and its root, before and after the login;
// started by another user the server would accept connections only to
// drop each one unanswered.
void require_root() {
  if (geteuid() != 0) fail_start_up("must be started as root");
}

// The unprivileged account must exist before any client is served.
Identity unprivileged_account() {
  Identity account;
  errno = 0;
  if (!identity_of_account(settings.unprivileged_user, account) || account.uid == 0) {
    const char* why = account.uid == 0 && errno == 0 ? "is root"
                      : errno == ENOENT || errno == 0 ? "no such account"
                                                      : std::strerror(errno);
    fail_start_up("unprivileged account %s: %s", settings.unprivileged_user.c_str(), why);
  }
  return account;
}

// Forks the pre-login process, lets go of the connection, and from then on
// only monitors. A session of the daemon's listener keeps the listener's
// standard error: /dev/null, or in the foreground where its log lines go.
[[noreturn]] void hand_session_to_pre_login(const Identity& account, const Greeting& greeting,
                                            bool keep_listener_stderr) {
  int channel[2];
  if (!make_channel(channel)) fail_start_up("monitor channel: %m");
  // Orphans of the serving processes (a relay, a lister whose session
  // ended) come back to the monitor, which reaps them.
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  install_monitor_signal_handlers();
  pid_t pid = fork();
  if (pid < 0) fail_start_up("fork: %m");
  if (pid == 0) {
    close(channel[0]);
    become_pre_login_process(channel[1], account, greeting, &run_serving_extensions);
  }
  close(channel[1]);
  if (!keep_listener_stderr) let_go_of_starter_stderr();
  let_go_of_connection();
  send_message(channel[0], Message(MessageType::greet));
  run_monitor(channel[0], pid);
}

}  // namespace

void add_startup_extension(const StartupExtension& extension) {
  if (extension_count == sizeof extensions / sizeof extensions[0]) return;
  extensions[extension_count++] = extension;
  if (extension.options) add_option_group(extension.options);
}

void run_server(int argc, char** argv) {
  fill_closed_standard_descriptors();
  const std::optional<ListenerHandOver> from_listener = take_listener_hand_over();
  keep_client_off_stderr();
  tzset();
  int first_unparsed = parse_command_line(argc, argv);
  if (first_unparsed != argc) {
    error(1, 0, "surplus arguments; try `%s --help' for more info", program_invocation_name);
  }
  session.idle_timeout = settings.default_timeout;
  session.credentials.auth_method = settings.auth_method;
  open_log("wharfd", LOG_PID | LOG_NDELAY);
  if (from_listener && from_listener->log_copied_to_stderr) copy_log_to_stderr();
  run_extensions(&StartupExtension::after_options);
  std::vector<int> passed = take_passed_sockets();
  adopt_passed_connection(passed);
  if (from_listener)
    reopen_transfer_log(*from_listener);
  else
    open_transfer_log();
  require_root();
  const Identity account = unprivileged_account();
  // Listings show dot entries the way ls does for the user who started it.
  ls::set_started_as_root(geteuid() == 0);
  // The listener reports a failed start on the caller's standard error.
  if (settings.daemon_mode && !from_listener) {
    keep_caller_stderr();
    let_go_of_starter_stderr();
    standalone_listener(settings.pid_file, passed, transfer::transfer_log_descriptor());
    _exit(1);
  }
  set_end_of_session_hook(auth::end_login);
  set_urgent_data_hook(transfer::handle_urgent_data);
  find_peer_address();
  install_session_signal_handlers();
  prepare_control_socket();
  run_extensions(&StartupExtension::session_started);
  name_the_peer(account);
  const Greeting greeting = read_greeting();
  hand_session_to_pre_login(account, greeting, from_listener.has_value());
}

}  // namespace wharfd::privsep
