// Standard output of the lister child, flushed at line ends only. The
// lister's messages go unbuffered into the same pipe; with plain full
// buffering a flush can end in the middle of a listing line, and a message
// written then lands inside that line. Listings shorter than one buffer are
// written exactly as before.
#pragma once

namespace wharfd::listing {

// Replaces stdout of the calling (child) process; the pending part of the
// last line is written at exit.
void keep_listing_lines_whole();

}  // namespace wharfd::listing
