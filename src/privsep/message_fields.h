// Fields that several of the monitor's messages carry, written and read the
// same way by both sides: a text that may be absent, and a socket address.
#pragma once

#include <optional>
#include <string>

#include "privsep/channel.h"
#include "server/session.h"

namespace wharfd::privsep {

void put_optional(Message& m, const std::optional<std::string>& text);
std::optional<std::string> take_optional(Message& m);

void put_address(Message& m, const server::SocketAddress& address);
// A length out of range reads as an empty address.
void take_address(Message& m, server::SocketAddress& address);

}  // namespace wharfd::privsep
