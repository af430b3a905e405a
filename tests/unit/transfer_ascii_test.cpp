// The ASCII conversions of the transfers, fed in every possible block split
// so that state carried across block ends (a CR at the end of one block) is
// covered as well as whole blocks.
#include "transfer/ascii_conversion.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace wharfd::transfer {
namespace {

std::string encode(const std::string& text) {
  std::vector<char> out(2 * text.size() + 1);
  return std::string(out.data(), encode_ascii(text.data(), text.size(), out.data()));
}

struct Received {
  std::string stored;
  int64_t counted = 0;
  int bare = 0;
};

// Receives `text` in two blocks cut at `split`.
Received receive(const std::string& text, size_t split) {
  AsciiReceiver receiver;
  Received r;
  std::vector<char> out(text.size() + 2);
  for (auto [from, to] : {std::pair{size_t{0}, split}, std::pair{split, text.size()}}) {
    size_t n = receiver.decode(text.data() + from, to - from, out.data(), r.counted);
    r.stored.append(out.data(), n);
  }
  size_t n = receiver.finish(out.data());
  r.stored.append(out.data(), n);
  r.bare = receiver.bare_linefeeds();
  return r;
}

TEST(AsciiSend, EveryLineFeedTravelsAsCarriageReturnLineFeed) {
  EXPECT_EQ(encode(""), "");
  EXPECT_EQ(encode("abc\ndef\n"), "abc\r\ndef\r\n");
  EXPECT_EQ(encode("\n\n"), "\r\n\r\n");
  EXPECT_EQ(encode("no end"), "no end");
  // A CR already in the file is not special when sending.
  EXPECT_EQ(encode("a\r\nb"), "a\r\r\nb");
}

TEST(AsciiReceive, CarriageReturnRulesInEveryBlockSplit) {
  struct Case {
    std::string sent;
    std::string stored;
    int64_t counted;
    int bare;
  } cases[] = {
      {"a\r\nb\n", "a\nb\n", 4, 1},          // CR LF -> LF; the lone LF is bare
      {std::string("a\r\0b", 4), "a\rb", 3, 0},  // CR NUL -> CR
      {"ab\r", "ab\r", 3, 0},                // CR at the very end is stored
      {"\r\r\n", "\r\n", 1, 0},              // CR CR LF -> CR LF, counting one
      {"\rx\n", "\rx\n", 2, 1},              // CR x: both stored, x not counted
      {"\r\r\r\n", "\r\r\n", 1, 0},
      {"line\r\nline\r\n", "line\nline\n", 10, 0},
      {"", "", 0, 0},
  };
  for (const Case& c : cases) {
    for (size_t split = 0; split <= c.sent.size(); split++) {
      Received r = receive(c.sent, split);
      EXPECT_EQ(r.stored, c.stored) << testing::PrintToString(c.sent) << " split " << split;
      EXPECT_EQ(r.counted, c.counted) << testing::PrintToString(c.sent) << " split " << split;
      EXPECT_EQ(r.bare, c.bare) << testing::PrintToString(c.sent) << " split " << split;
    }
  }
}

// Where a restarted ASCII transfer resumes in "abc\ndef\n" for a client
// count of `offset`; npos when the offset lies beyond the end.
size_t resume_point(int64_t offset, size_t block) {
  const std::string file = "abc\ndef\n";
  AsciiRestartCounter counter(offset);
  size_t consumed = 0;
  while (!counter.reached() && consumed < file.size()) {
    size_t take = std::min(block, file.size() - consumed);
    consumed += counter.consume(file.data() + consumed, take);
  }
  return counter.reached() ? consumed : std::string::npos;
}

TEST(AsciiRestart, LineFeedsCountTwo) {
  struct Case {
    int64_t offset;
    size_t resume;
  } cases[] = {
      {1, 1},  {3, 3},
      {4, 4},   // inside the CR LF of the first line end: resume after its LF
      {5, 4},   // a, b, c and the line feed make 5
      {8, 7},  {9, 8},  {10, 8},  // the whole file: an empty transfer
      {11, std::string::npos}, {100, std::string::npos},
  };
  for (const Case& c : cases)
    for (size_t block : {size_t{1}, size_t{3}, size_t{64}})
      EXPECT_EQ(resume_point(c.offset, block), c.resume) << "offset " << c.offset << " block " << block;
}

}  // namespace
}  // namespace wharfd::transfer
