// The "go" that sets a waiting login process on its way: the identity the
// monitor's credentials hold once PASS is done (PAM may have mapped the
// account since USER) and the line of the login record just written. The
// process was forked before the password was read, so everything the
// password check decided reaches it here and nowhere else. It carries no
// password and no hash.
#pragma once

#include "privsep/channel.h"
#include "server/session.h"

namespace wharfd::privsep {

Message login_order(const server::Session& session);

// Applies a received order to `session`. False, with `session` untouched,
// for anything but one whole, well-formed go with nothing left over.
bool apply_login_order(Message& order, server::Session& session);

}  // namespace wharfd::privsep
