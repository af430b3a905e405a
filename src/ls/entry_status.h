// Status information for a directory's entries, gathered by the lister itself
// rather than by fts, several entries at a time. A long listing of a large
// directory spends nearly all of its time in one stat call per entry; fts
// makes those calls one after another, while they are independent of each
// other and can run side by side.
#pragma once

#include <fts.h>

#include <vector>

namespace wharfd::ls {

// The entries of one fts list (as fts_children returned it with
// FTS_NAMEONLY), their status filled in as fts would have filled it.
class EntryBatch {
 public:
  // Takes the list as fts linked it; fts frees it later from that same head.
  EntryBatch(const FTSENT* directory, FTSENT* list);

  // Stats every entry as fts_build does for the walk's options and sets the
  // info code, error number, status and (for directories) device, inode,
  // link count and cycle mark.
  void gather_status(int fts_options);

  // Links the entries in the order of compare (none keeps fts's order) and
  // returns the new head.
  FTSENT* link_in_order(int (*compare)(const FTSENT**, const FTSENT**));

  // Links the entries back in fts's order, so that fts finds and frees its
  // whole list.
  void restore_fts_order();

 private:
  const FTSENT* directory_;
  std::vector<FTSENT*> fts_order_;
};

}  // namespace wharfd::ls
