// File retrieval. Placeholder until data transfer lands.
#include "transfer/retrieve.h"

#include "server/replies.h"

namespace wharfd::transfer {

void retrieve_file(const char* command_format, const char*) {
  server::send_not_implemented(command_format ? "LIST" : "RETR");
}

}  // namespace wharfd::transfer
