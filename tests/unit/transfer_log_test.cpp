// The transfer log line: the xferlog fields in order, and names that cannot
// break the line.
#include <gtest/gtest.h>
#include <cstdlib>
#include <ctime>
#include <string>

#include "transfer/transfer_log.h"

namespace wharfd::testing {
namespace {

using transfer::escape_log_field;
using transfer::format_transfer_log_line;
using transfer::TransferLogFields;

TEST(TransferLog, EscapesWhatWouldSplitOrBreakTheLine) {
  struct Case {
    std::string raw, escaped;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"a b", "a\\040b"},
      {"tab\there", "tab\\011here"},
      {"new\nline", "new\\012line"},
      {"cr\r", "cr\\015"},
      {std::string("nul\0x", 5), "nul\\000x"},
      {"del\x7f", "del\\177"},
      {"back\\slash", "back\\134slash"},  // so an escape in the name reads back as itself
      {"caf\xc3\xa9", "caf\xc3\xa9"},     // bytes of other scripts stay
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_log_field(c.raw), c.escaped);
}

// The times are written in the zone of the process; the test fixes it.
class TransferLogLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* zone = getenv("TZ");
    if (zone) saved_ = zone;
    had_zone_ = zone != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_zone_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool had_zone_ = false;
};

TEST_F(TransferLogLineTest, FieldsInXferlogOrder) {
  TransferLogFields f;
  f.end_time = 1798234551;  // Fri Dec 25 21:35:51 2026 UTC
  f.seconds = 3;
  f.remote_host = "192.0.2.7";
  f.bytes = 1234;
  f.file_name = "/pub/my file.txt";
  f.ascii = false;
  f.incoming = false;
  f.access_mode = 'a';
  f.user_name = "guest@example.org";
  f.complete = true;
  EXPECT_EQ(format_transfer_log_line(f),
            "Fri Dec 25 21:35:51 2026 3 192.0.2.7 1234 /pub/my\\040file.txt b _ o a guest@example.org ftp 0 * c\n");

  f.end_time = 1796512800;  // Sat Dec  5 23:20:00 2026: the day is padded as ctime pads it
  f.seconds = 1;
  f.ascii = true;
  f.incoming = true;
  f.access_mode = 'r';
  f.user_name = "";  // an empty ident still fills its field
  f.complete = false;
  f.bytes = 0;
  EXPECT_EQ(format_transfer_log_line(f),
            "Sat Dec  5 23:20:00 2026 1 192.0.2.7 0 /pub/my\\040file.txt a _ i r * ftp 0 * i\n");
}

}  // namespace
}  // namespace wharfd::testing
