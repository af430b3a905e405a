// TLS on the data connections under PROT P, in the serving process itself
// (no relay on the data path). The handshake follows the preliminary reply;
// the client must resume a session that this client session issued (on
// its control connection or an earlier data connection: a ticket only this
// session's processes can open, or an id only they hold), so whoever
// steals a passive port cannot complete it. --tls-no-reuse-check lifts
// that for old clients.
#pragma once

#include "transfer/data_protection.h"

namespace wharfd::tls {

// The layer registered with transfer::set_data_protection.
const transfer::DataProtection& data_channel_layer();

// The server handshake on `fd` under the session's rules: true when
// secured, false after a 425 reply. Exposed for the tests, which call it
// through the layer.
bool secure_data_socket(int fd);

}  // namespace wharfd::tls
