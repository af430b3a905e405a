// After a login the monitor waits, often for hours, and then runs only its
// logout. The code and constant data it ran at start-up and for the login
// (its own, the C library's, the crypt library's) stay mapped in it all
// that time, and they are most of an idle session's memory. Dropping its
// mappings of them costs a few page faults at the logout.
#include "privsep/idle_memory.h"

#include <cstdio>
#include <malloc.h>
#include <sys/mman.h>

namespace wharfd::privsep {

namespace {

// Only mappings of files, not writable, private, and holding no page of
// the process's own: a region made read-only after the loader relocated it
// (RELRO) holds changed copies of the file's pages, which MADV_DONTNEED
// would throw away. Special mappings ([vdso], [vvar]) have no path.
bool is_droppable(const char* permissions, const char* path) {
  return permissions[0] == 'r' && permissions[1] == '-' && permissions[3] == 'p' && path[0] == '/';
}

struct Region {
  unsigned long start = 0;
  unsigned long end = 0;
  bool droppable = false;
};

}  // namespace

void release_idle_memory() {
  malloc_trim(0);
  // Every region is found first and all are dropped together at the end:
  // reading smaps runs C library code, which would fault the library's
  // pages back in (64 KiB around each) if they were dropped on the way.
  Region found[256];
  size_t count = 0;
  // smaps rather than maps: each region's "Anonymous:" line tells whether
  // it holds pages of the process's own.
  if (FILE* smaps = std::fopen("/proc/self/smaps", "re")) {
    char line[4096];
    Region region;
    auto keep = [&] {
      if (region.droppable && count < sizeof found / sizeof found[0]) found[count++] = region;
    };
    while (std::fgets(line, sizeof line, smaps)) {
      unsigned long start = 0;
      unsigned long end = 0;
      char permissions[8] = "";
      int path_at = 0;
      if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &start, &end, permissions, &path_at) >= 3 &&
          path_at > 0) {
        keep();
        region = Region{start, end, is_droppable(permissions, line + path_at)};
        continue;
      }
      unsigned long anonymous = 0;
      if (std::sscanf(line, "Anonymous: %lu kB", &anonymous) == 1 && anonymous > 0) region.droppable = false;
    }
    keep();
    std::fclose(smaps);
  }
  for (size_t i = 0; i < count; i++)
    madvise(reinterpret_cast<void*>(found[i].start), found[i].end - found[i].start, MADV_DONTNEED);
}

}  // namespace wharfd::privsep
