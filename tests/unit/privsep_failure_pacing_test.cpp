// The time at which a failed login is answered.
#include "privsep/failure_pacing.h"

#include <gtest/gtest.h>

#include "server/settings.h"

namespace wharfd::privsep {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(FailurePacing, AnsweredAtTheFloorOrItsNextDoubling) {
  struct Case {
    milliseconds spent;
    milliseconds answered;
  } cases[] = {
      {milliseconds(0), failure_floor},
      {milliseconds(2), failure_floor},       // a SHA-512 hash
      {milliseconds(30), failure_floor},      // the stand-in yescrypt
      {failure_floor - milliseconds(1), failure_floor},
      {failure_floor, 2 * failure_floor},     // the reply time always lies ahead
      {milliseconds(150), 2 * failure_floor},
      {milliseconds(2100), 32 * failure_floor},  // PAM's own delay
  };
  for (const Case& c : cases) EXPECT_EQ(failure_reply_time(c.spent), c.answered) << c.spent.count();
}

TEST(FailurePacing, WaitsForTheFloorAndTheConfiguredDelay) {
  for (long delay_ms : {0L, 150L}) {
    server::settings = server::Settings{};
    server::settings.fail_delay_ms = delay_ms;
    auto started = steady_clock::now();
    FailurePacing pacing;
    pacing.wait();
    auto waited = steady_clock::now() - started;
    EXPECT_GE(waited, failure_floor + milliseconds(delay_ms));
    EXPECT_LT(waited, 2 * failure_floor + milliseconds(delay_ms));
  }
  server::settings = server::Settings{};
}

}  // namespace
}  // namespace wharfd::privsep
