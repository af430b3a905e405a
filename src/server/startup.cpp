// Start-up: options, system log, the control connection (from a super-server
// on descriptors 0 and 1, or from the standalone listener), its socket
// options, the greeting, and then the command loop.
#include "server/startup.h"

#include <cerrno>
#include <error.h>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <new>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "command/grammar.h"
#include "command/lexer.h"
#include "server/host_name.h"
#include "server/listener.h"
#include "server/passed_sockets.h"
#include "server/readiness.h"
#include "server/replies.h"
#include "server/session.h"
#include "server/signals.h"
#include "transfer/transfer_log.h"

namespace wharfd::server {

namespace {

StartupExtension extensions[4];
size_t extension_count = 0;

void run_extensions(void (*StartupExtension::*hook)()) {
  for (size_t i = 0; i < extension_count; i++)
    if (extensions[i].*hook) (extensions[i].*hook)();
}

// Started by hand, from a terminal or a script, there is no connection to
// serve: say how wharfd is meant to run while standard error still reaches
// the person who started it (the start-up then ends as before, status 1).
void explain_a_start_without_connection() {
  if (settings.daemon_mode) return;
  struct stat status;
  if (fstat(0, &status) == 0 && S_ISSOCK(status.st_mode)) return;
  std::fprintf(stderr,
               "%s: standard input is not a network connection; start it from inetd, xinetd or systemd, "
               "or run it with -D\n",
               program_invocation_name);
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

void obtain_control_connection(const std::vector<int>& passed) {
  if (settings.daemon_mode) {
    session.peer_addr.length = sizeof session.peer_addr.storage;
    if (standalone_listener(settings.pid_file, session.peer_addr.get(), &session.peer_addr.length, passed) < 0)
      _exit(1);
    return;
  }
  session.peer_addr.length = sizeof session.peer_addr.storage;
  if (getpeername(0, session.peer_addr.get(), &session.peer_addr.length) < 0) {
    syslog(LOG_ERR, "getpeername (%s): %m", program_invocation_name);
    _exit(1);
  }
}

void prepare_control_socket() {
  session.local_addr.length = sizeof session.local_addr.storage;
  if (getsockname(0, session.local_addr.get(), &session.local_addr.length) < 0) {
    syslog(LOG_ERR, "getsockname (%s): %m", program_invocation_name);
    _exit(1);
  }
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

void look_up_peer_name() {
  char name[NI_MAXHOST] = "";
  // Without a name the lookup normally gives the numeric form, but not
  // always: an IPv4-mapped peer with no name server to ask fails outright,
  // and the session must still know who it serves.
  if (getnameinfo(session.peer_addr.get(), session.peer_addr.length, name, sizeof name, nullptr, 0, 0) != 0)
    getnameinfo(session.peer_addr.get(), session.peer_addr.length, name, sizeof name, nullptr, 0, NI_NUMERICHOST);
  session.remote_host = copy_string(name);
  session.credentials.remote_host = session.remote_host;
  if (settings.logging) syslog(LOG_INFO, "connection from %s", session.remote_host.c_str());
}

void send_greeting() {
  if (send_text_file("/etc/nologin", 530) == 0) {
    send_reply(530, "System not available.");
    _exit(0);
  }
  session.host_name = local_host_name();
  // Nothing may reach the client ahead of the greeting: the failure goes to
  // the log, and the greeting (and STAT) show "localhost" in place of a name.
  if (!session.host_name) syslog(LOG_ERR, "local host name: %m");
  const char* host = session.host_name_text();
  send_text_file("/etc/ftpwelcome", 220);
  if (settings.hide_version)
    send_reply(220, "%s FTP server ready.", host);
  else
    send_reply(220, "%s FTP server (%s %s) ready.", host, package_name, package_version);
}

[[noreturn]] void run_command_loop() {
  for (;;) {
    try {
      command::parse_commands();
    } catch (const command::LineAbandoned&) {
      // The lexer gave up on a line; go on with the next one.
    } catch (const std::bad_alloc&) {
      send_error_reply(421, "Local resource failure: malloc");
      end_session(1);
    }
  }
}

// Opened while the process is still root and sees the whole file system;
// the descriptor stays open for every session (and every process a session
// becomes), which appends to it. Never one of 0 to 2: those are the control
// connection and standard error, which is reopened on /dev/null below.
void open_transfer_log() {
  if (settings.xferlog_path.empty()) return;
  const char* path = settings.xferlog_path.c_str();
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY, 0640);
  if (fd >= 0 && fd <= 2) {
    int moved = fcntl(fd, F_DUPFD, 3);
    close(fd);
    fd = moved;
  }
  if (fd < 0) {
    int saved = errno;
    syslog(LOG_ERR, "transfer log %s: %m", path);
    error(1, saved, "cannot open the transfer log %s", path);
  }
  transfer::use_transfer_log(fd);
}

}  // namespace

void add_startup_extension(const StartupExtension& extension) {
  if (extension_count == sizeof extensions / sizeof extensions[0]) return;
  extensions[extension_count++] = extension;
  if (extension.options) add_option_group(extension.options);
}

void run_server(int argc, char** argv) {
  tzset();
  int first_unparsed = parse_command_line(argc, argv);
  if (first_unparsed != argc) {
    error(1, 0, "surplus arguments; try `%s --help' for more info", program_invocation_name);
  }
  session.idle_timeout = settings.default_timeout;
  session.credentials.auth_method = settings.auth_method;
  openlog("wharfd", LOG_PID | LOG_NDELAY, LOG_FTP);
  run_extensions(&StartupExtension::after_options);
  std::vector<int> passed = take_passed_sockets();
  adopt_passed_connection(passed);
  explain_a_start_without_connection();
  open_transfer_log();
  // The listener reports a failed start on the caller's standard error.
  if (settings.daemon_mode) keep_caller_stderr();
  if (!std::freopen("/dev/null", "w", stderr)) {
    // Nothing may reach the client through descriptor 2; close it instead.
    close(2);
  }
  obtain_control_connection(passed);
  install_session_signal_handlers();
  prepare_control_socket();
  run_extensions(&StartupExtension::session_started);
  look_up_peer_name();
  send_greeting();
  run_command_loop();
}

}  // namespace wharfd::server
