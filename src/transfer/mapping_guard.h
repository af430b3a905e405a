// Reading a shared file mapping past the end of a file that another process
// has shortened meanwhile raises SIGBUS, which would end the session on the
// spot, without a reply or a logout record. While a MappingGuard stands, such
// a fault inside its range puts zero pages in place from the faulting page
// on, so the read completes, and the guard tells where the file's pages ran
// out; the copy then ends there.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wharfd::transfer {

class MappingGuard {
 public:
  MappingGuard(const char* start, size_t size);
  ~MappingGuard();
  MappingGuard(const MappingGuard&) = delete;
  MappingGuard& operator=(const MappingGuard&) = delete;

  // The offset of the first page found gone, or -1 while none was.
  int64_t cut_offset() const;
};

}  // namespace wharfd::transfer
