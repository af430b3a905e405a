// Urgent commands (ABOR and STAT sent with the Telnet Synch) while a copy
// loop moves data.
#pragma once

namespace wharfd::transfer {

// Thrown out of a blocked or interrupted call when the client aborts the
// transfer; each copy loop catches it and returns as failed.
struct TransferAborted {};

// Run from the deferred signal work while `session.transfer_in_progress` is
// non-zero: reads the urgent line and acts on ABOR and STAT.
void handle_urgent_data();

}  // namespace wharfd::transfer
