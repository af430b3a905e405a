// Status replies. Placeholder until STAT lands.
#include "filecmd/status.h"

#include "server/replies.h"

namespace wharfd::filecmd {

void report_server_status() { server::send_not_implemented("STAT"); }
void report_file_status(const char*) { server::send_not_implemented("STAT"); }

}  // namespace wharfd::filecmd
