// Passive listeners on a port range (--passive-ports), so that a firewall
// can be opened for exactly those ports. Each search starts at a random
// port of the range and walks it once, wrapping at its end: concurrent
// sessions start apart instead of all fighting over the lowest free port.
#pragma once

#include <cstdint>

#include "server/session.h"

namespace wharfd::transfer {

// The `step`-th port of a walk over [min, max] that starts at `start`
// (taken modulo the range's size) and wraps around; steps 0 to size-1
// visit every port once.
uint16_t range_port(uint16_t min, uint16_t max, uint32_t start, uint32_t step);

// A stream socket of `family`, bound to `address` with a port of the range
// and listening (backlog 1), or -1 with errno set: EADDRINUSE when every
// port of the range is taken. The bind runs with the effective uid raised.
int listen_in_port_range(int family, server::SocketAddress address, uint16_t min, uint16_t max);

}  // namespace wharfd::transfer
