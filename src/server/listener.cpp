// The standalone listener. Placeholder until daemon mode lands.
#include "server/listener.h"

#include <syslog.h>

namespace wharfd::server {

int standalone_listener(const std::string&, sockaddr*, socklen_t*) {
  syslog(LOG_ERR, "control socket: %s", "daemon mode is not available yet");
  return -1;
}

}  // namespace wharfd::server
