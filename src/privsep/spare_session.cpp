// The channel carries the connection as one message with descriptor 0,
// then one message per greeting line (a welcome text has no length limit,
// a message has), then the usual go-ahead (greet).
#include "privsep/spare_session.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <syslog.h>
#include <unistd.h>

#include "privsep/channel.h"
#include "privsep/message_fields.h"
#include "privsep/monitor.h"
#include "server/session.h"
#include "server/spare_slot.h"

namespace wharfd::privsep {

namespace {

using server::session;

using Lines = std::optional<std::vector<std::string>>;

int64_t line_count(const Lines& lines) { return lines ? static_cast<int64_t>(lines->size()) : -1; }

bool send_lines(int channel, const Lines& lines) {
  if (!lines) return true;
  for (const std::string& line : *lines) {
    Message m(MessageType::greeting_line);
    m.put_text(line);
    if (!send_message(channel, m)) return false;
  }
  return true;
}

// `count` -1: the file was not there.
bool receive_lines(int channel, int64_t count, Lines& lines) {
  if (count < 0) return true;
  lines.emplace();
  for (int64_t i = 0; i < count; i++) {
    Received r = receive_message(channel, [] { return true; });
    for (int d : r.descriptors) close(d);
    if (r.status != Received::Status::ok || r.message.type() != MessageType::greeting_line) return false;
    std::string line = r.message.take_text();
    if (!r.message.well_formed() || !r.message.at_end()) return false;
    lines->push_back(std::move(line));
  }
  return true;
}

}  // namespace

SparePreLogin fork_spare_pre_login(const Identity& account, void (*started)()) {
  int channel[2];
  if (!make_channel(channel)) {
    syslog(LOG_ERR, "monitor channel: %m");
    _exit(1);
  }
  // Orphans of the serving processes (a relay, a lister whose session
  // ended) come back to the monitor, which reaps them.
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  pid_t pid = fork();
  if (pid < 0) {
    syslog(LOG_ERR, "fork: %m");
    _exit(1);
  }
  if (pid == 0) {
    close(channel[0]);
    become_spare_pre_login_process(channel[1], account, started);
  }
  close(channel[1]);
  return SparePreLogin{pid, channel[0]};
}

void await_connection(int listener_end, const SparePreLogin& pre_login) {
  // The pre-login process sends nothing before its greeting: any event on
  // its channel means it has ended, and a spare without one serves nobody.
  pollfd waited[2] = {{listener_end, POLLIN, 0}, {pre_login.channel, POLLIN, 0}};
  for (;;) {
    int ready = poll(waited, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || waited[1].revents != 0) _exit(0);
    if (waited[0].revents != 0) break;
  }
  session.peer_addr.length = sizeof session.peer_addr.storage;
  int connection = server::receive_connection(listener_end, session.peer_addr.get(), &session.peer_addr.length);
  if (connection < 0) _exit(0);
  close(listener_end);
  dup2(connection, 0);
  dup2(connection, 1);
  if (connection > 1) close(connection);
}

void let_go_of_connection() {
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    if (null_fd > 1) close(null_fd);
  } else {
    close(0);
    close(1);
  }
}

void pass_session_to_pre_login(const SparePreLogin& pre_login, const Greeting& greeting) {
  install_monitor_signal_handlers();
  Message m(MessageType::connection);
  put_address(m, session.peer_addr);
  put_address(m, session.local_addr);
  m.put_text(session.remote_host);
  put_optional(m, session.host_name);
  m.put_number(line_count(greeting.nologin));
  m.put_number(line_count(greeting.welcome));
  // A pre-login process that is gone by now shows as the end of its
  // channel to the monitor, which ends the session as it would have.
  if (send_message(pre_login.channel, m, {0}) && send_lines(pre_login.channel, greeting.nologin) &&
      send_lines(pre_login.channel, greeting.welcome)) {
    let_go_of_connection();
    send_message(pre_login.channel, Message(MessageType::greet));
  } else {
    let_go_of_connection();
  }
  run_monitor(pre_login.channel, pre_login.pid);
}

bool receive_connection_from_monitor(int channel, Greeting& greeting) {
  Received r = receive_message(channel, [] { return true; });
  auto discard = [&r] {
    for (int d : r.descriptors) close(d);
    return false;
  };
  if (r.status != Received::Status::ok || r.message.type() != MessageType::connection || r.descriptors.size() != 1)
    return discard();
  Message& m = r.message;
  take_address(m, session.peer_addr);
  take_address(m, session.local_addr);
  std::string remote_host = m.take_text();
  std::optional<std::string> host_name = take_optional(m);
  const int64_t nologin_lines = m.take_number();
  const int64_t welcome_lines = m.take_number();
  if (!m.well_formed() || !m.at_end()) return discard();
  const int connection = r.descriptors[0];
  if (dup2(connection, 0) < 0 || dup2(connection, 1) < 0) return discard();
  if (connection > 1) close(connection);
  session.remote_host = remote_host;
  session.credentials.remote_host = std::move(remote_host);
  session.host_name = std::move(host_name);
  return receive_lines(channel, nologin_lines, greeting.nologin) &&
         receive_lines(channel, welcome_lines, greeting.welcome);
}

}  // namespace wharfd::privsep
