// File storage. Placeholder until data transfer lands.
#include "transfer/store.h"

#include "server/replies.h"

namespace wharfd::transfer {

void store_file(const char*, const char*, bool unique) { server::send_not_implemented(unique ? "STOU" : "STOR"); }

}  // namespace wharfd::transfer
