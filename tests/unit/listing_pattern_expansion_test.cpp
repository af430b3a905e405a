// Pattern expansion for listings: glob's results where the pattern is fair,
// and a quick refusal where a pattern is built to exhaust time or memory.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <glob.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "listing/pattern_expansion.h"
#include "ls_support.h"

namespace wharfd::listing {
namespace {

using ls::testing::ScratchTree;
using Paths = std::vector<std::string>;

std::string repeated(const std::string& piece, int times) {
  std::string all;
  for (int i = 0; i < times; i++) all += piece;
  return all;
}

TEST(BraceCount, CountsTheWayGlobExpands) {
  struct Case {
    std::string pattern;
    size_t count;
  } cases[] = {
      {"plain", 1},
      {"{a,b}", 2},
      {"x{a,b}y{c,d,e}z", 6},
      {"{a,{b,c},d}", 4},
      {"{a,b{c,d}}", 3},
      {"\\{a,b}", 1},            // escaped: no list
      {"{a,b", 1},               // not closed: no expansion at all
      {"{a\\,b,c}", 2},          // escaped comma
      {"{a,b}{", 2},             // an open brace later is taken as it is
      {"{}", 1},
      {repeated("{a,b}", 10), 1024},
      {repeated("{a,b}", 11), brace_pattern_limit + 1},
      {repeated("{a,b}", 100), brace_pattern_limit + 1},
      {repeated("{a}", 200), 1},
      // nesting deeper than any fair pattern is refused
      {repeated("{", 200) + "a" + repeated("}", 200), brace_pattern_limit + 1},
  };
  for (const Case& c : cases) EXPECT_EQ(count_brace_patterns(c.pattern.c_str()), c.count) << c.pattern;
}

// The count must agree with what glob really produces, or the bound would
// refuse fair patterns or let unfair ones through. Every alternative here
// matches the one file "f", and glob keeps duplicates, so glob returns one
// path per pattern the lists expand to.
TEST(BraceCount, AgreesWithGlob) {
  ScratchTree tree;
  tree.file("f");
  for (std::string pattern : {"{f,?}{,*}", "{f,{?,[f]}}{,*}", "{{f,?},[f]{,*}}", "{f,?}{,*}{,*}{,*}"}) {
    std::string path = tree.root() + "/" + pattern;
    glob_t g{};
    ASSERT_EQ(glob(path.c_str(), GLOB_BRACE, nullptr, &g), 0) << pattern;
    size_t expected = g.gl_pathc;
    globfree(&g);
    EXPECT_EQ(count_brace_patterns(path.c_str()), expected) << pattern;
  }
}

TEST(ExpandPattern, MatchesLikeGlob) {
  ScratchTree tree;
  tree.file("b.txt");
  tree.file("a.txt");
  tree.directory("d");
  tree.file("d/c.txt");
  std::string base = tree.root() + "/";
  Paths paths;
  ASSERT_EQ(expand_pattern((base + "*.txt").c_str(), paths), 0);
  EXPECT_EQ(paths, (Paths{base + "a.txt", base + "b.txt"}));
  ASSERT_EQ(expand_pattern((base + "*/*.txt").c_str(), paths), 0);
  EXPECT_EQ(paths, (Paths{base + "d/c.txt"}));
  ASSERT_EQ(expand_pattern((base + "{b,a}.txt").c_str(), paths), 0);
  EXPECT_EQ(paths, (Paths{base + "b.txt", base + "a.txt"}));
  ASSERT_EQ(expand_pattern((base + "none*").c_str(), paths), 0);
  EXPECT_EQ(paths, (Paths{base + "none*"}));
  ASSERT_EQ(expand_pattern("~root", paths), 0);
  EXPECT_EQ(paths, (Paths{"/root"}));
}

TEST(ExpandPattern, LargeDirectoryIsExpandedWhole) {
  ScratchTree tree;
  for (int i = 0; i < 20000; i++) tree.file("f" + std::to_string(i));
  Paths paths;
  ASSERT_EQ(expand_pattern((tree.root() + "/*").c_str(), paths), 0);
  EXPECT_EQ(paths.size(), 20000u);
}

// Patterns that glob alone would expand for hours or until memory is gone
// are refused within a second.
TEST(ExpandPattern, ExhaustingPatternsAreRefusedQuickly) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's copying realloc makes the walk about 30 times slower;
  // there the bound only shows that the walk ends.
  const auto time_limit = std::chrono::seconds(60);
#else
  const auto time_limit = std::chrono::seconds(1);
#endif
  ScratchTree tree;
  for (int i = 0; i < 40; i++) tree.directory("d" + std::to_string(i));
  std::string base = tree.root() + "/";
  const std::string patterns[] = {
      repeated("{a,b}", 40),
      base + repeated("{*,*}", 20),
      base + "*" + repeated("/../*", 8),
      base + repeated("*/", 1) + repeated("../*/", 30),
  };
  for (const std::string& pattern : patterns) {
    auto start = std::chrono::steady_clock::now();
    Paths paths;
    EXPECT_EQ(expand_pattern(pattern.c_str(), paths), GLOB_NOSPACE) << pattern;
    EXPECT_TRUE(paths.empty());
    auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_LT(spent, time_limit) << pattern;
  }
}

}  // namespace
}  // namespace wharfd::listing
