// STAT: the server's status, or a file's status through the lister.
#pragma once

namespace wharfd::filecmd {

void report_server_status();
void report_file_status(const char* path);

}  // namespace wharfd::filecmd
