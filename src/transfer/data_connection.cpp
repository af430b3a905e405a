// The data connection. Placeholder until data transfer lands.
#include "transfer/data_connection.h"

#include <unistd.h>

#include "server/replies.h"
#include "server/session.h"

namespace wharfd::transfer {

int open_data_connection(const char*, int64_t, const char*) {
  server::send_reply(425, "Can't build data connection: %s.", "not available yet");
  return -1;
}

void close_data_connection() {
  using server::session;
  if (session.passive_socket >= 0) close(session.passive_socket);
  if (session.data_socket >= 0) close(session.data_socket);
  session.passive_socket = -1;
  session.data_socket = -1;
}

}  // namespace wharfd::transfer
