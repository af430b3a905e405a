// The data port commands. Placeholder until data transfer lands.
#include "transfer/data_ports.h"

#include "server/replies.h"

namespace wharfd::transfer {

bool parse_host_port(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t) { return false; }
bool parse_long_host_port(const int64_t*, size_t) { return false; }
void port_command(bool logged_in, bool) {
  if (logged_in) server::send_not_implemented("PORT");
}
void lprt_command(bool logged_in, bool) {
  if (logged_in) server::send_not_implemented("LPRT");
}
void eprt_command(bool logged_in, int64_t, int, int64_t, const std::string&, int64_t, int64_t, int64_t) {
  if (logged_in) server::send_not_implemented("EPRT");
}
void open_passive_listener(PassiveKind, int) { server::send_not_implemented("PASV"); }

}  // namespace wharfd::transfer
