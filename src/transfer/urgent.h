// Urgent commands (ABOR and STAT sent with the Telnet Synch) while a copy
// loop moves data, and the window in which they act.
//
// A copy loop opens a `TransferWindow` before it moves data and catches
// `TransferAborted`:
//
//   try {
//     transfer::TransferWindow window;
//     ... copy with the io.h wrappers ...
//   } catch (const transfer::TransferAborted&) {
//     return failed;  // 426 and 226 "Abort successful" have been sent
//   }
//   ... final reply, after the window has closed ...
#pragma once

namespace wharfd::transfer {

// Thrown out of a blocked or interrupted call when the client aborts the
// transfer; each copy loop catches it and returns as failed.
struct TransferAborted {};

// Run from the deferred signal work while `session.transfer_in_progress` is
// non-zero: reads the urgent line and acts on ABOR and STAT.
void handle_urgent_data();

// Raises `session.transfer_in_progress` for its lifetime. Closing it sets the
// counter to 0 (so the loop's final reply never meets an urgent reply) and
// hands command text that arrived as urgent data meanwhile back to the
// command interpreter.
class TransferWindow {
 public:
  TransferWindow();
  ~TransferWindow();
  TransferWindow(const TransferWindow&) = delete;
  TransferWindow& operator=(const TransferWindow&) = delete;
};

// What closing a `TransferWindow` does, for a loop whose window does not
// follow a scope (the name list opens its data connection at the first name).
void close_transfer_window();

}  // namespace wharfd::transfer
