// The name list. Placeholder until listings land.
#include "listing/name_list.h"

#include "server/replies.h"

namespace wharfd::listing {

void send_name_list(const char*) { server::send_not_implemented("NLST"); }

}  // namespace wharfd::listing
