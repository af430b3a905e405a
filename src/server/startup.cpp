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

namespace wharfd::server {

namespace {

void obtain_control_connection() {
  std::vector<int> passed = take_passed_sockets();
  if (settings.daemon_mode) {
    session.peer_addr.length = sizeof session.peer_addr.storage;
    if (standalone_listener(settings.pid_file, session.peer_addr.get(), &session.peer_addr.length, passed) < 0)
      _exit(1);
    return;
  }
  // One connection passed as descriptor 3 (socket activation with Accept=yes
  // but without StandardInput=socket) is served as if it were on 0 and 1.
  if (passed.size() == 1 && is_connected_stream_socket(passed[0])) {
    dup2(passed[0], 0);
    dup2(passed[0], 1);
    close(passed[0]);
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
  if (!session.host_name) send_error_reply(550, "Local resource failure: malloc");
  // Without a name of our own the greeting still needs one to show.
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

}  // namespace

void run_server(int argc, char** argv) {
  tzset();
  int first_unparsed = parse_command_line(argc, argv);
  if (first_unparsed != argc) {
    error(1, 0, "surplus arguments; try `%s --help' for more info", program_invocation_name);
  }
  session.idle_timeout = settings.default_timeout;
  session.credentials.auth_method = settings.auth_method;
  openlog("wharfd", LOG_PID | LOG_NDELAY, LOG_FTP);
  // The listener reports a failed start on the caller's standard error.
  if (settings.daemon_mode) keep_caller_stderr();
  if (!std::freopen("/dev/null", "w", stderr)) {
    // Nothing may reach the client through descriptor 2; close it instead.
    close(2);
  }
  obtain_control_connection();
  install_session_signal_handlers();
  prepare_control_socket();
  look_up_peer_name();
  send_greeting();
  run_command_loop();
}

}  // namespace wharfd::server
