// Failed logins answered at a fixed time.
#include "privsep/failure_pacing.h"

#include "server/io.h"
#include "server/settings.h"

namespace wharfd::privsep {

std::chrono::nanoseconds failure_reply_time(std::chrono::nanoseconds spent) {
  // A check of 40 ms is answered at 100 ms, one of exactly 100 ms at 200 ms, since the answer must
  // lie ahead, and one of 250 ms at 400 ms.
  std::chrono::nanoseconds target = failure_floor;
  while (target <= spent) target *= 2;
  return target;
}

void FailurePacing::wait() const {
  auto spent = std::chrono::steady_clock::now() - arrived_;
  auto answer_at = arrived_ + failure_reply_time(spent) + std::chrono::milliseconds(server::settings.fail_delay_ms);
  server::sleep_until(answer_at);
}

}  // namespace wharfd::privsep
