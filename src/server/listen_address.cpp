// Parsing of --listen and --port values. Only numeric forms are accepted: a
// listener that resolved names would bind to whatever the resolver said on
// the day it started.
#include "server/listen_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace wharfd::server {

namespace {

// Turns option text into a numeric host, family and port, and back into display text.
// parse_listen_address splits off the host, has inet_pton check it for the family the brackets
// imply, and passes what follows the colon to parse_port. A failure in either part rejects the
// whole value.
bool is_address(int family, const std::string& text) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(family, text.c_str(), buffer) == 1;
}

}  // namespace

std::optional<std::string> parse_port(const std::string& text) {
  // Five digits keep the sum at or below 99999, so it cannot overflow: "00021" comes back as "21",
  // "000021" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return std::to_string(value);
}

std::optional<ListenAddress> parse_listen_address(const std::string& text) {
  ListenAddress address;
  std::string rest;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    address.host = text.substr(1, close - 1);
    address.family = AF_INET6;
    rest = text.substr(close + 1);
  } else {
    // An unbracketed "2001:db8::7" is cut to "2001", which then fails as IPv4; with no colon, npos
    // makes the host the whole text.
    size_t colon = text.find(':');
    address.host = text.substr(0, colon);
    address.family = AF_INET;
    if (colon != std::string::npos) rest = text.substr(colon);
  }
  if (!is_address(address.family, address.host)) return std::nullopt;
  if (!rest.empty()) {
    if (rest[0] != ':') return std::nullopt;
    std::optional<std::string> port = parse_port(rest.substr(1));
    if (!port) return std::nullopt;
    address.port = *port;
  }
  return address;
}

std::string listen_address_text(const ListenAddress& address, const std::string& default_port) {
  const std::string& port = address.port.empty() ? default_port : address.port;
  if (address.family == AF_INET6) return "[" + address.host + "]:" + port;
  return address.host + ":" + port;
}

}  // namespace wharfd::server
