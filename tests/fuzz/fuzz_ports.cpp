// Fuzz target: the address conversions and checks of PORT, LPRT and EPRT,
// called as the grammar calls them (the conversion while the line is read,
// the command's action only when the line completes), over a control
// connection of each family: IPv4, IPv6, and IPv6 with an IPv4-mapped peer.
//
// After every command the anti-bounce rule must hold: whenever the session
// is out of default-port mode, its destination is the peer's own host in
// the peer's own family, byte for byte, on a port above 1024, or it is
// still zeroed (a refused EPRT leaves default-port mode and keeps the old,
// possibly zeroed, destination; a connection to it fails). This is checked
// here independently of the code under test. WHARFD_FUZZ_TRACE=1 prints
// the commands of an input and the destinations they leave.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "server/io.h"
#include "server/session.h"
#include "transfer/data_ports.h"

namespace {

using wharfd::fuzz::invariant_failed;
using wharfd::server::session;
using wharfd::server::SocketAddress;

// Mostly the numbers a real client sends (bytes), sometimes anything the
// lexer can deliver (it clamps at INT32_MAX), sometimes any 64-bit value.
int64_t number(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: return in.ConsumeIntegralInRange<int64_t>(0, INT32_MAX);
    case 1: return in.ConsumeIntegral<int64_t>();
    default: return in.ConsumeIntegral<uint8_t>();
  }
}

// The characters the lexer puts into an EPRT address text.
std::string address_text(FuzzedDataProvider& in) {
  static const char alphabet[] = "0123456789abcdefABCDEF.:";
  std::string raw = in.ConsumeRandomLengthString(64);
  for (char& c : raw) c = alphabet[static_cast<unsigned char>(c) % (sizeof alphabet - 1)];
  return raw;
}

// The host bytes and port of an IPv4 or IPv6 address.
struct Host {
  int family;
  std::string bytes;
  uint16_t port;
  socklen_t expected_length;
};

Host host_of(const SocketAddress& address) {
  if (address.family() == AF_INET) {
    auto* in4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
    return {AF_INET, std::string(reinterpret_cast<const char*>(&in4->sin_addr), 4), ntohs(in4->sin_port),
            sizeof(sockaddr_in)};
  }
  if (address.family() == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    return {AF_INET6, std::string(reinterpret_cast<const char*>(&in6->sin6_addr), 16), ntohs(in6->sin6_port),
            sizeof(sockaddr_in6)};
  }
  return {address.family(), "", 0, 0};
}

std::string show(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  Host host = host_of(address);
  inet_ntop(host.family, host.bytes.data(), text, sizeof text);
  return std::string(text) + " port " + std::to_string(host.port) + " length " + std::to_string(address.length);
}

void check_destination() {
  if (session.use_default_port) return;
  if (std::getenv("WHARFD_FUZZ_TRACE"))
    std::fprintf(stderr, "peer %s, destination %s\n", show(session.peer_addr).c_str(),
                 show(session.data_dest).c_str());
  Host peer = host_of(session.peer_addr);
  Host dest = host_of(session.data_dest);
  if (dest.family == 0 && session.data_dest.length == 0) return;
  if (dest.family != peer.family) invariant_failed("active destination of another family than the peer's");
  if (dest.bytes != peer.bytes) invariant_failed("active destination on another host (bounce)");
  if (dest.port <= 1024) invariant_failed("active destination on a port of 1024 or below");
  if (session.data_dest.length != dest.expected_length) invariant_failed("active destination with a wrong length");
}

void port(FuzzedDataProvider& in, bool logged_in, bool completes) {
  int64_t n[6];
  for (int64_t& v : n) v = number(in);
  bool converted = wharfd::transfer::parse_host_port(n[0], n[1], n[2], n[3], n[4], n[5]);
  if (std::getenv("WHARFD_FUZZ_TRACE"))
    std::fprintf(stderr, "PORT %jd,%jd,%jd,%jd,%jd,%jd%s\n", static_cast<intmax_t>(n[0]), static_cast<intmax_t>(n[1]),
                 static_cast<intmax_t>(n[2]), static_cast<intmax_t>(n[3]), static_cast<intmax_t>(n[4]),
                 static_cast<intmax_t>(n[5]), completes ? "" : " (line not completed)");
  if (completes) wharfd::transfer::port_command(logged_in, converted);
}

void lprt(FuzzedDataProvider& in, bool logged_in, bool completes) {
  std::vector<int64_t> numbers(in.ConsumeBool() ? 21 : 9);
  // Valid headers are easy to reach this way; the rest is fuzzed.
  bool shaped = in.ConsumeBool();
  for (size_t i = 0; i < numbers.size(); i++) numbers[i] = number(in);
  if (shaped && numbers.size() == 9) {
    numbers[0] = 4, numbers[1] = 4, numbers[6] = 2;
  } else if (shaped) {
    numbers[0] = 6, numbers[1] = 16, numbers[18] = 2;
  }
  bool converted = wharfd::transfer::parse_long_host_port(numbers.data(), numbers.size());
  if (std::getenv("WHARFD_FUZZ_TRACE")) {
    std::fprintf(stderr, "LPRT");
    for (int64_t v : numbers) std::fprintf(stderr, " %jd", static_cast<intmax_t>(v));
    std::fprintf(stderr, "%s\n", completes ? "" : " (line not completed)");
  }
  if (completes) wharfd::transfer::lprt_command(logged_in, converted);
}

void eprt(FuzzedDataProvider& in, bool logged_in, bool completes) {
  static const int families[] = {AF_INET, AF_INET6, -1};
  char d1 = in.ConsumeIntegral<char>();
  int family = families[in.ConsumeIntegralInRange(0, 2)];
  char d2 = in.ConsumeBool() ? d1 : in.ConsumeIntegral<char>();
  std::string address = address_text(in);
  char d3 = in.ConsumeBool() ? d1 : in.ConsumeIntegral<char>();
  int64_t port_number = in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(0, 65535)
                                         : in.ConsumeIntegralInRange<int64_t>(0, INT32_MAX);
  char d4 = in.ConsumeBool() ? d1 : in.ConsumeIntegral<char>();
  if (std::getenv("WHARFD_FUZZ_TRACE"))
    std::fprintf(stderr, "EPRT %d %d %d [%s] %d %jd %d%s\n", d1, family, d2, address.c_str(), d3,
                 static_cast<intmax_t>(port_number), d4, completes ? "" : " (line not completed)");
  if (completes) wharfd::transfer::eprt_command(logged_in, d1, family, d2, address, d3, port_number, d4);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wharfd::server::use_control_descriptors(wharfd::fuzz::null_descriptor(), wharfd::fuzz::null_descriptor());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  wharfd::fuzz::reset_session_state();
  wharfd::fuzz::set_control_addresses(static_cast<wharfd::fuzz::PeerFamily>(in.ConsumeIntegralInRange(0, 2)));
  bool logged_in = in.ConsumeBool();
  session.credentials.logged_in = logged_in;
  while (in.remaining_bytes() > 0) {
    // A later syntax error on the line keeps the action from running.
    bool completes = in.ConsumeIntegralInRange(0, 7) != 0;
    switch (in.ConsumeIntegralInRange(0, 2)) {
      case 0: port(in, logged_in, completes); break;
      case 1: lprt(in, logged_in, completes); break;
      default: eprt(in, logged_in, completes); break;
    }
    check_destination();
    wharfd::server::control_flush();
  }
  return 0;
}
