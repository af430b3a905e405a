// Finding where an ASCII restart goes on: the point in a file after which a
// client that counted every LF as two characters has `offset` characters.
#pragma once

#include <cstdint>
#include <string>

namespace wharfd::transfer {

// Reads `fd` from its current position until `offset` ASCII characters
// have been counted. A file's holes (SEEK_DATA/SEEK_HOLE) read as zeros and
// hold no LF, so they are counted without being read: a restart deep into
// a large sparse file costs what its data costs. On success the position of
// `fd` is just after the bytes read, of which those past the restart point
// are in `rest`. False when the file ends before the point or a read fails
// (errno set for the latter, 0 for the former).
bool skip_to_ascii_restart(int fd, int64_t offset, std::string& rest);

}  // namespace wharfd::transfer
