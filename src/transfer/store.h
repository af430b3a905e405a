// Receiving files over the data connection (STOR, APPE, STOU).
#pragma once

namespace wharfd::transfer {

// STOR: (path, "w", false). APPE: (path, "a", false). STOU: (path, "w", true).
void store_file(const char* path, const char* mode, bool unique);

}  // namespace wharfd::transfer
