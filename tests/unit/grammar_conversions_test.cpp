// The grammar's argument conversions.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "command/grammar.h"

namespace wharfd::command {
namespace {

TEST(OctalConversion, ReadsDecimalDigitsAsOctal) {
  struct Case {
    int64_t number;
    int64_t expected;
  } cases[] = {
      {0, 0}, {755, 0755}, {777, 0777}, {22, 022}, {7, 7}, {1000, 01000},
      {855, -1}, {9, -1}, {18, -1},
      // Only the low 32 bits take part: 2^32 + 10 reads as 10 (octal 010).
      {(int64_t{1} << 32) + 10, 010},
      // A value whose low 32 bits are negative is refused.
      {int64_t{0xFFFFFFFF}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(octal_from_decimal_digits(c.number), c.expected) << c.number;
}

TEST(ProtocolConversion, MapsOneAndTwoOnly) {
  EXPECT_EQ(family_from_protocol(1), AF_INET);
  EXPECT_EQ(family_from_protocol(2), AF_INET6);
  for (int64_t other : {int64_t{0}, int64_t{3}, int64_t{-1}, 1 + (int64_t{1} << 32)}) EXPECT_EQ(family_from_protocol(other), -1);
}

}  // namespace
}  // namespace wharfd::command
