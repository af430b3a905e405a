// Taking an unprivileged identity for good, in the order that cannot be
// undone: supplementary groups, then the group ids, then (after any change
// of root) the user ids, each checked afterwards; then no capabilities,
// NoNewPrivs, no core dumps or tracing by the same account, and death with
// the monitor. Every step returns false with errno set when it fails; the
// caller treats that as the end of the process's service.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace wharfd::privsep {

struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // the supplementary groups, primary included
};

// The account's identity from the password and group databases; false when
// the account is unknown or its groups cannot be listed.
bool identity_of_account(const std::string& name, Identity& identity);

bool take_groups(const Identity& identity);
bool take_user(const Identity& identity);
// Real, effective, saved and file-system ids and the groups are exactly
// the identity's, and it is not root.
bool identity_holds(const Identity& identity);
// Permitted, effective, inheritable and ambient capabilities emptied and
// checked empty; NoNewPrivs set and checked; not dumpable.
bool shed_capabilities();
// The process dies with its parent (the monitor), which must still be
// `monitor` when this returns true.
bool die_with_monitor(pid_t monitor);

// Changes the root to an empty directory that the process cannot write:
// /run/wharfd-empty (root's, mode 0555, made when missing), or where that
// cannot be had, a directory made, entered and removed again, which can
// never hold anything.
bool confine_to_empty_root();

}  // namespace wharfd::privsep
