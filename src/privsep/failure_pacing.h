// Pacing of failed logins: a failed PASS is answered no sooner than a fixed
// time after it arrived, whatever made it fail (a wrong password, a missing,
// refused, expired or locked account) and whatever hash method the account
// uses, so that the time of the answer tells nothing about the account.
// `--fail-delay` adds a wait of its own to every failure, which slows down
// guessing from many fresh connections.
//
//   FailurePacing pacing;          // when PASS arrives
//   ... check the password ...
//   if (failed) pacing.wait();     // then the 530 reply
#pragma once

#include <chrono>

namespace wharfd::privsep {

// The least time from a PASS to its failure reply: above the cost of the
// stand-in hash (a yescrypt, some 25 ms) and of the common methods, with
// room for a loaded machine.
inline constexpr std::chrono::milliseconds failure_floor{100};

class FailurePacing {
 public:
  FailurePacing() : arrived_(std::chrono::steady_clock::now()) {}
  // Sleeps until the failure may be answered: the floor after the arrival
  // (doubled until it lies ahead, for a check that took longer than the
  // floor: only its rough order shows), then `Settings.fail_delay_ms`.
  void wait() const;

 private:
  std::chrono::steady_clock::time_point arrived_;
};

// The time from arrival at which a failure whose check took `spent` is
// answered, before the configured delay.
std::chrono::nanoseconds failure_reply_time(std::chrono::nanoseconds spent);

}  // namespace wharfd::privsep
