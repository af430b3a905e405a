// The login time limit: one deadline on the monotonic clock.
#include "server/login_timeout.h"

#include <syslog.h>

#include "server/log_line.h"
#include "server/replies.h"
#include "server/session.h"

namespace wharfd::server {

namespace {

int limit_seconds = 0;
bool running = false;
timespec deadline{};

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

void set_login_timeout(int seconds) { limit_seconds = seconds; }

void start_login_clock() {
  if (limit_seconds <= 0 || session.logged_in()) return;
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += limit_seconds;
  running = true;
}

const timespec* login_deadline() { return running && !session.logged_in() ? &deadline : nullptr; }

bool login_time_is_up() {
  const timespec* until = login_deadline();
  if (!until) return false;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return !earlier(now, *until);
}

void login_timeout_action() {
  // The 421 line's own write is bounded by the same deadline: when it runs
  // out there (a client that reads nothing), the line is dropped and this
  // runs again.
  static bool ending = false;
  if (ending) end_session(1);
  ending = true;
  if (settings.logging) {
    const std::string& name = session.credentials.name;
    log_line(LOG_INFO, "User %s login timed out after %d seconds", name.empty() ? "unknown" : name.c_str(),
             limit_seconds);
  }
  send_reply(421, "Login timeout (%d seconds): closing control connection.", limit_seconds);
  end_session(1);
}

}  // namespace wharfd::server
