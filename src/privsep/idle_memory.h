// What an idle monitor gives back while its session is served by another
// process.
#pragma once

namespace wharfd::privsep {

// Unmaps the pages of read-only code and data the monitor has touched
// (they stay in the page cache, shared with whoever else maps them) and
// returns free heap memory to the system. Pages it needs again at the
// logout fault back in.
void release_idle_memory();

}  // namespace wharfd::privsep
