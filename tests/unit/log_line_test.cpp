// Escaping of outside text in log lines.
#include "server/log_line.h"

#include <gtest/gtest.h>

namespace wharfd::server {
namespace {

TEST(LogLine, ControlCharactersAreEscapedAndNothingElse) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string logged;
  } cases[] = {
      {"get /pub/a b.txt = 3 bytes", "get /pub/a b.txt = 3 bytes"},
      {"evil\r\nFTP LOGIN FROM 6.6.6.6 as root", "evil\\r\\nFTP LOGIN FROM 6.6.6.6 as root"},
      {"\x1b[2Jroot", "\\x1b[2Jroot"},
      {"a\tb\x01\x7f"s + '\0' + "c", "a\\tb\\x01\\x7f\\x00c"},
      {"back\\slash", "back\\\\slash"},  // so that "\n" in a log line always means a line feed
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},  // bytes above 127 as they are
  };
  for (const Case& c : cases) EXPECT_EQ(escaped_for_log(c.text), c.logged) << c.text;
}

}  // namespace
}  // namespace wharfd::server
