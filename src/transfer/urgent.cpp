// Urgent commands during a transfer. Placeholder until the transfer code
// lands: urgent data is left in the stream for the command interpreter.
#include "transfer/urgent.h"

namespace wharfd::transfer {

void handle_urgent_data() {}

}  // namespace wharfd::transfer
