// Requests to the monitor and their answers, for the login sequence.
#include "privsep/monitor_client.h"

#include <cerrno>
#include <cstring>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "auth/login.h"
#include "privsep/channel.h"
#include "privsep/handover.h"
#include "privsep/messages.h"
#include "server/session_hooks.h"
#include "tls/control_tls.h"

namespace wharfd::privsep {

namespace {

// The serving process's end of the monitor channel.
int monitor_channel = -1;

bool keep_waiting() { return true; }

[[noreturn]] void monitor_lost() {
  syslog(LOG_ERR, "monitor channel: %s", errno ? std::strerror(errno) : "malformed answer");
  _exit(1);
}

// Sends `request` and decodes the answer into `answer`; the descriptors
// beside it go to `descriptors` (closed when not wanted).
template <typename Request, typename Answer>
void ask(const Request& request, Answer& answer, std::vector<int>* descriptors = nullptr) {
  Message sent = encode(request);
  const bool delivered = send_message(monitor_channel, sent);
  sent.wipe();  // a password's request
  if (!delivered) monitor_lost();
  Received r = receive_message(monitor_channel, keep_waiting);
  if (descriptors != nullptr)
    *descriptors = std::move(r.descriptors);
  else
    for (int d : r.descriptors) close(d);
  if (r.status != Received::Status::ok || !decode(r.message, answer)) {
    errno = 0;
    monitor_lost();
  }
}

auth::UserVerdict ask_user(const char* name) {
  auth::UserVerdict verdict;
  ask(UserRequest{name}, verdict);
  return verdict;
}

auth::PassVerdict ask_password(const char* password) {
  PassRequest request{password};
  auth::PassVerdict verdict;
  ask(request, verdict);
  explicit_bzero(request.password.data(), request.password.size());
  return verdict;
}

// On success the session moves to the account's process and this one ends.
auth::SetupFailure ask_log_in() {
  std::vector<int> descriptors;
  LoginOutcome outcome;
  ask(LogInRequest{}, outcome, &descriptors);
  if (outcome.failure) {
    for (int d : descriptors) close(d);
    return *outcome.failure;
  }
  if (descriptors.size() != 1) {
    errno = 0;
    monitor_lost();
  }
  const int connection = tls::control_connection_for_handover();
  if (connection < 0 || !send_session_state(descriptors[0], connection)) {
    syslog(LOG_ERR, "hand-over: %m");
    _exit(1);
  }
  // With TLS on the control connection this process stays as its relay.
  tls::relay_after_handover();
  _exit(0);
}

}  // namespace

void use_monitor(int channel) {
  monitor_channel = channel;
  auth::set_login_backend(auth::LoginBackend{ask_user, ask_password, ask_log_in});
  // The logout belongs to the monitor; this process only forgets.
  server::set_end_of_session_hook(auth::end_login);
}

}  // namespace wharfd::privsep
