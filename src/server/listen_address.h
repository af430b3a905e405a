// The daemon's listening addresses as the command line gives them:
// "ADDRESS[:PORT]", an IPv4 address or an IPv6 address in brackets, e.g.
// "192.0.2.7", "192.0.2.7:2121", "[2001:db8::7]:21", "[::]".
#pragma once

#include <optional>
#include <string>

namespace wharfd::server {

struct ListenAddress {
  std::string host;  // numeric, without brackets
  std::string port;  // decimal text; empty: the daemon's port
  int family = 0;    // AF_INET or AF_INET6
};

// The address, or none when the text is not of that form (a host name, an
// unbracketed IPv6 address, a port outside 1-65535).
std::optional<ListenAddress> parse_listen_address(const std::string& text);

// A decimal port 1-65535 as text without leading zeros, or none.
std::optional<std::string> parse_port(const std::string& text);

// "host:port" or "[host]:port", for log lines and messages.
std::string listen_address_text(const ListenAddress& address, const std::string& default_port);

}  // namespace wharfd::server
