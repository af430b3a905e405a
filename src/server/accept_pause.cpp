// The listener's pause after an accept that failed for want of resources.
#include "server/accept_pause.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <syslog.h>

namespace wharfd::server {

bool AcceptPause::is_shortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void AcceptPause::failed(int error, int64_t now_ms) {
  if (delay_ms_ == 0) syslog(LOG_ERR, "accept: %s", std::strerror(error));
  delay_ms_ = delay_ms_ == 0 ? first_delay_ms : std::min(delay_ms_ * 2, longest_delay_ms);
  resume_ms_ = now_ms + delay_ms_;
}

}  // namespace wharfd::server
