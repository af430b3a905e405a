// Stats a directory's entries on a few threads at once, classifying each as
// fts_build would (glibc's fts_stat): the same lookups, the same info codes
// and error numbers, only not one after another.
#include "ls/entry_status.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

namespace wharfd::ls {

namespace {

// Below this many entries per thread, starting a thread costs more than the
// calls it takes over.
constexpr size_t entries_per_worker = 1024;
// Beyond this the kernel's own locks, not the calls, set the pace.
#if defined(__SANITIZE_ADDRESS__)
// Except under AddressSanitizer: its runtime writes a line to its log at
// every thread start, and in the command pipe's child the log's descriptor
// has been closed with all the others, so the runtime would close and reopen
// a number that may by then be the directory being listed.
constexpr unsigned max_workers = 1;
#else
constexpr unsigned max_workers = 8;
#endif
// Entries a thread takes at a time from the shared counter.
constexpr size_t block_size = 256;

unsigned usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

unsigned worker_count(size_t entries) {
  const size_t wanted = entries / entries_per_worker;
  const size_t limit = std::min(max_workers, usable_cpus());
  return static_cast<unsigned>(std::clamp<size_t>(wanted, 1, limit));
}

bool is_dot_name(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Where the entries are looked up: the directory itself, held open while
// they are (as fts holds it while it reads and stats), or, if it cannot be
// opened again, its path.
struct LookupBase {
  int descriptor;       // AT_FDCWD when `prefix` carries the directory's path
  std::string prefix;   // empty, or the path with one '/' after it
};

// fts_stat's verdict for one entry, found as `name` under `base`.
unsigned short classify(FTSENT* entry, int base, const char* name, int fts_options) {
  struct stat* status = entry->fts_statp;
  if (fts_options & FTS_LOGICAL) {
    if (fstatat(base, name, status, 0) != 0) {
      const int stat_error = errno;
      if (fstatat(base, name, status, AT_SYMLINK_NOFOLLOW) == 0) return FTS_SLNONE;  // dangling
      entry->fts_errno = stat_error;
      std::memset(status, 0, sizeof *status);
      return FTS_NS;
    }
  } else if (fstatat(base, name, status, AT_SYMLINK_NOFOLLOW) != 0) {
    entry->fts_errno = errno;
    std::memset(status, 0, sizeof *status);
    return FTS_NS;
  }

  if (S_ISDIR(status->st_mode)) {
    entry->fts_dev = status->st_dev;
    entry->fts_ino = status->st_ino;
    entry->fts_nlink = status->st_nlink;
    if (is_dot_name(entry->fts_name)) return FTS_DOT;
    for (FTSENT* above = entry->fts_parent; above->fts_level >= FTS_ROOTLEVEL;
         above = above->fts_parent) {
      if (above->fts_ino == status->st_ino && above->fts_dev == status->st_dev) {
        entry->fts_cycle = above;
        return FTS_DC;
      }
    }
    return FTS_D;
  }
  if (S_ISLNK(status->st_mode)) return FTS_SL;
  if (S_ISREG(status->st_mode)) return FTS_F;
  return FTS_DEFAULT;
}

// Takes blocks of entries from `next` until none are left.
void stat_blocks(const std::vector<FTSENT*>& entries, const LookupBase& base, int fts_options,
                 std::atomic<size_t>& next) {
  std::string path = base.prefix;
  for (;;) {
    const size_t first = next.fetch_add(block_size, std::memory_order_relaxed);
    if (first >= entries.size()) return;
    const size_t end = std::min(entries.size(), first + block_size);
    for (size_t i = first; i < end; ++i) {
      FTSENT* entry = entries[i];
      path.resize(base.prefix.size());
      path.append(entry->fts_name, entry->fts_namelen);
      entry->fts_info = classify(entry, base.descriptor, path.c_str(), fts_options);
    }
  }
}

// Chains the entries through fts_link in the vector's order; the head.
FTSENT* link_in_sequence(const std::vector<FTSENT*>& entries) {
  for (size_t i = 0; i + 1 < entries.size(); ++i) entries[i]->fts_link = entries[i + 1];
  if (entries.empty()) return nullptr;
  entries.back()->fts_link = nullptr;
  return entries.front();
}

}  // namespace

EntryBatch::EntryBatch(const FTSENT* directory, FTSENT* list) : directory_(directory) {
  for (FTSENT* entry = list; entry != nullptr; entry = entry->fts_link) fts_order_.push_back(entry);
}

void EntryBatch::gather_status(int fts_options) {
  LookupBase base{open(directory_->fts_accpath, O_PATH | O_DIRECTORY | O_CLOEXEC), {}};
  if (base.descriptor < 0) {
    // The directory's path with one '/' after it, as fts builds its entries'.
    base.descriptor = AT_FDCWD;
    base.prefix.assign(directory_->fts_path, directory_->fts_pathlen);
    if (base.prefix.empty() || base.prefix.back() != '/') base.prefix.push_back('/');
  }

  std::atomic<size_t> next{0};
  std::vector<std::thread> helpers;
  const unsigned workers = worker_count(fts_order_.size());
  for (unsigned i = 1; i < workers; ++i) {
    try {
      helpers.emplace_back(stat_blocks, std::cref(fts_order_), std::cref(base), fts_options,
                           std::ref(next));
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the rest is done here
    }
  }
  stat_blocks(fts_order_, base, fts_options, next);
  for (std::thread& helper : helpers) helper.join();
  if (base.descriptor != AT_FDCWD) close(base.descriptor);
}

FTSENT* EntryBatch::link_in_order(int (*compare)(const FTSENT**, const FTSENT**)) {
  std::vector<FTSENT*> ordered = fts_order_;
  if (compare != nullptr) {
    // Merge sort, as glibc's qsort under fts: it stays within bounds whatever
    // the comparison answers.
    std::stable_sort(ordered.begin(), ordered.end(), [compare](FTSENT* a, FTSENT* b) {
      return compare(const_cast<const FTSENT**>(&a), const_cast<const FTSENT**>(&b)) < 0;
    });
  }
  return link_in_sequence(ordered);
}

void EntryBatch::restore_fts_order() { link_in_sequence(fts_order_); }

}  // namespace wharfd::ls
