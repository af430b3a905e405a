// File-name pattern expansion for listings: glob(3) with GLOB_TILDE,
// GLOB_BRACE and GLOB_NOCHECK, bounded so that a client's pattern cannot
// make the server spend unbounded time or memory.
//
//   std::vector<std::string> paths;
//   if (expand_pattern("*.txt", paths) == 0) ... paths in glob's sorted order
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace wharfd::listing {

// Brace lists multiply: "{a,b}{a,b}" names four patterns. A pattern naming
// more than this many is not expanded.
inline constexpr size_t brace_pattern_limit = 1024;
// Directory entries read and names looked at during one expansion.
inline constexpr size_t directory_work_limit = 400000;
// Bytes of candidate paths (directory path plus entry name) one expansion
// may produce.
inline constexpr size_t candidate_bytes_limit = 32u << 20;

// The number of patterns the brace lists of `pattern` expand to, counted the
// way glob does (backslash escapes, nesting); saturates at limit + 1.
size_t count_brace_patterns(const char* pattern, size_t limit = brace_pattern_limit);

// 0 and the matches (the pattern itself when nothing matches), or a glob
// error: GLOB_NOSPACE also when a bound above was reached.
int expand_pattern(const char* pattern, std::vector<std::string>& paths);

// While one lives, every expansion shares one budget of the bounds above
// (they otherwise hold per pattern): the command loop keeps one per command
// line, so thirty patterns in one LIST, or an NLST and the listing it falls
// back to, cost what one pattern may.
//
//   { SharedExpansionBudget line; ... expand_pattern(...) ... expand_pattern(...) ... }
class SharedExpansionBudget {
 public:
  SharedExpansionBudget();
  ~SharedExpansionBudget();
  SharedExpansionBudget(const SharedExpansionBudget&) = delete;
  SharedExpansionBudget& operator=(const SharedExpansionBudget&) = delete;
};

}  // namespace wharfd::listing
