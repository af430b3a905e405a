// The data port commands: PORT, EPRT and LPRT name the client's end of the
// next active data connection; PASV, EPSV and LPSV open a passive listener.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace wharfd::transfer {

enum class PassiveKind { PASV = 0, EPSV = 1, LPSV = 2 };

// Address conversions, run by the grammar as soon as the numbers are read.
bool parse_host_port(int64_t h1, int64_t h2, int64_t h3, int64_t h4, int64_t p1, int64_t p2);
// `numbers` holds the 9 (IPv4) or 21 (IPv6) numbers of LPRT in order.
bool parse_long_host_port(const int64_t* numbers, size_t count);

void port_command(bool logged_in, bool converted);
void lprt_command(bool logged_in, bool converted);
void eprt_command(bool logged_in, int64_t d1, int family, int64_t d2, const std::string& address, int64_t d3,
                  int64_t port, int64_t d4);
void open_passive_listener(PassiveKind kind, int family);

}  // namespace wharfd::transfer
