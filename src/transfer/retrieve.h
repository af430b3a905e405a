// Sending files and listings over the data connection (RETR, LIST).
#pragma once

namespace wharfd::transfer {

// RETR: (nullptr, path). LIST: ("/bin/ls -lgA", "") or ("/bin/ls -lgA %s", path);
// NLST's lister fallback: ("/bin/ls %s", argument).
void retrieve_file(const char* command_format, const char* path);

}  // namespace wharfd::transfer
