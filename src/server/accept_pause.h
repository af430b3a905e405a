// How the daemon's listener waits out a shortage that makes accept fail (no
// descriptor or no memory left for the connection). The connection stays
// queued and the listening sockets stay readable, so retrying at once would
// spin; instead they are left out of the wait for a pause that doubles
// while the failures go on, and the shortage is logged once per run of
// failures, not once per attempt. Clients that wait meanwhile are served as
// soon as an accept works again.
//
//   AcceptPause pause;
//   int64_t left = pause.left_ms(now);   // > 0: don't poll the listening sockets
//   if (fd < 0 && AcceptPause::is_shortage(errno)) pause.failed(errno, now); else if (fd >= 0) pause.succeeded();
#pragma once

#include <cstdint>

namespace wharfd::server {

class AcceptPause {
 public:
  // Failures that last until descriptors or memory are freed elsewhere.
  static bool is_shortage(int error);

  // Logs `error` when it starts a run of failures, and sets the next pause.
  void failed(int error, int64_t now_ms);
  // An accept worked: the run is over.
  void succeeded() { delay_ms_ = 0; }
  // Milliseconds until the listening sockets are watched again (0: now).
  int64_t left_ms(int64_t now_ms) const { return resume_ms_ > now_ms ? resume_ms_ - now_ms : 0; }

  // The first pause of a run, as long as a failed accept always waited, and
  // the longest: how late a client may be served once the shortage is over.
  static constexpr int64_t first_delay_ms = 100;
  static constexpr int64_t longest_delay_ms = 1600;

 private:
  int64_t delay_ms_ = 0;  // 0: no run of failures
  int64_t resume_ms_ = 0;
};

}  // namespace wharfd::server
