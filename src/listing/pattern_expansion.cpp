// Bounded pattern expansion. glob(3) itself has no limits: brace lists
// multiply ("{a,b}" forty times names 2^40 patterns, expanded before any
// file is looked at) and wildcards over ".." revisit whole trees
// ("*/../*/../*"). Brace lists are counted before glob runs; directory reads
// go through counting wrappers (GLOB_ALTDIRFUNC, which changes how
// directories are read, not what matches) that stop the walk once the work
// or the candidate text would grow past its bound.
#include "listing/pattern_expansion.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <glob.h>
#include <new>
#include <sys/stat.h>

namespace wharfd::listing {

namespace {

constexpr int brace_depth_limit = 64;

// The end of the brace alternative starting at `p`: the "," or "}" that
// closes it at depth 0, or nullptr when the list is not closed before `end`.
const char* next_brace_alternative(const char* p, const char* end) {
  size_t depth = 0;
  while (p < end) {
    if (*p == '\\') {
      if (++p == end) return nullptr;
      ++p;
      continue;
    }
    if ((*p == '}' && depth-- == 0) || (*p == ',' && depth == 0)) return p;
    if (*p++ == '{') depth++;
  }
  return nullptr;
}

size_t saturating_product(size_t a, size_t b, size_t cap) {
  if (a == 0 || b == 0) return 0;
  return a > cap / b ? cap : a * b;
}

// Lists one after another multiply; alternatives of one list add up.
// Nesting recurses, bounded in depth; a sequence of lists is a loop.
size_t count_patterns(const char* p, const char* end, size_t cap, int depth) {
  if (depth > brace_depth_limit) return cap;
  size_t total = 1;
  for (;;) {
    const char* begin = p;
    while (begin < end && *begin != '{') {
      if (*begin == '\\' && begin + 1 < end) ++begin;
      ++begin;
    }
    if (begin >= end) return total;
    // A list that is not closed makes glob take the rest without brace
    // expansion.
    const char* next = next_brace_alternative(begin + 1, end);
    if (!next) return total;
    const char* rest = next;
    while (*rest != '}') {
      rest = next_brace_alternative(rest + 1, end);
      if (!rest) return total;
    }
    size_t alternatives = 0;
    const char* alternative = begin + 1;
    for (;;) {
      alternatives += count_patterns(alternative, next, cap, depth + 1);
      if (alternatives >= cap) return cap;
      if (*next == '}') break;
      alternative = next + 1;
      next = next_brace_alternative(alternative, end);
    }
    total = saturating_product(total, alternatives, cap);
    if (total >= cap) return cap;
    p = rest + 1;
  }
}

// The work of the expansion in progress; glob's directory callbacks carry no
// context of their own, and there is one expansion at a time.
struct ExpansionBudget {
  size_t work = 0;
  size_t candidate_bytes = 0;
  bool exhausted = false;

  bool spend(size_t entries, size_t bytes) {
    work += entries;
    candidate_bytes += bytes;
    if (work > directory_work_limit || candidate_bytes > candidate_bytes_limit) exhausted = true;
    return !exhausted;
  }
};

ExpansionBudget budget;
int budget_sharers = 0;  // live SharedExpansionBudget scopes

struct CountedDirectory {
  DIR* dir;
  size_t path_length;
};

void* open_counted(const char* path) {
  if (!budget.spend(1, 0)) return nullptr;
  DIR* dir = opendir(path);
  if (!dir) return nullptr;
  auto* directory = new (std::nothrow) CountedDirectory{dir, std::strlen(path)};
  if (!directory) closedir(dir);
  return directory;
}

// Ending the directory early once the budget is gone makes glob finish
// quickly; the caller then discards the partial result.
dirent* read_counted(void* handle) {
  auto* directory = static_cast<CountedDirectory*>(handle);
  dirent* entry = readdir(directory->dir);
  if (!entry) return nullptr;
  if (!budget.spend(1, directory->path_length + std::strlen(entry->d_name) + 2)) return nullptr;
  return entry;
}

void close_counted(void* handle) {
  auto* directory = static_cast<CountedDirectory*>(handle);
  closedir(directory->dir);
  delete directory;
}

int stat_counted(const char* path, struct stat* status) {
  if (!budget.spend(1, 0)) {
    errno = ENOENT;
    return -1;
  }
  return stat(path, status);
}

int lstat_counted(const char* path, struct stat* status) {
  if (!budget.spend(1, 0)) {
    errno = ENOENT;
    return -1;
  }
  return lstat(path, status);
}

struct GlobResult {
  glob_t matches{};
  ~GlobResult() { globfree(&matches); }
};

}  // namespace

size_t count_brace_patterns(const char* pattern, size_t limit) {
  return count_patterns(pattern, pattern + std::strlen(pattern), limit + 1, 0);
}

int expand_pattern(const char* pattern, std::vector<std::string>& paths) {
  paths.clear();
  if (count_brace_patterns(pattern) > brace_pattern_limit) return GLOB_NOSPACE;
  if (budget_sharers == 0) budget = ExpansionBudget{};
  if (budget.exhausted) return GLOB_NOSPACE;
  GlobResult result;
  result.matches.gl_opendir = open_counted;
  result.matches.gl_readdir = read_counted;
  result.matches.gl_closedir = close_counted;
  result.matches.gl_stat = stat_counted;
  result.matches.gl_lstat = lstat_counted;
  int status = glob(pattern, GLOB_TILDE | GLOB_BRACE | GLOB_NOCHECK | GLOB_ALTDIRFUNC, nullptr, &result.matches);
  if (status != 0) return status;
  if (budget.exhausted) return GLOB_NOSPACE;
  paths.reserve(result.matches.gl_pathc);
  for (size_t i = 0; i < result.matches.gl_pathc; i++) paths.emplace_back(result.matches.gl_pathv[i]);
  return 0;
}

SharedExpansionBudget::SharedExpansionBudget() {
  if (budget_sharers++ == 0) budget = ExpansionBudget{};
}

SharedExpansionBudget::~SharedExpansionBudget() { --budget_sharers; }

}  // namespace wharfd::listing
