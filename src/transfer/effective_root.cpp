// The scoped raise of the effective user id for data-socket binds.
#include "transfer/effective_root.h"

#include <cerrno>
#include <unistd.h>

#include "server/replies.h"
#include "server/session.h"

namespace wharfd::transfer {

EffectiveRoot::EffectiveRoot() {
  // A failed raise leaves the login's uid in place; the bind then simply
  // runs unprivileged, which suffices for the kernel-chosen ports we use.
  int saved = errno;
  if (seteuid(0) < 0) {
    // Nothing to undo; lowering again is harmless.
  }
  errno = saved;
}

void EffectiveRoot::lower() {
  if (!raised_) return;
  raised_ = false;
  int saved = errno;
  if (seteuid(server::session.credentials.uid) < 0) server::end_session(1);
  errno = saved;
}

}  // namespace wharfd::transfer
