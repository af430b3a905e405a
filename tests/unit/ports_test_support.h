// Shared helpers of the data-port and data-connection unit tests: socket
// addresses from text and the session's control-connection addresses.
#pragma once

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "control_fixture.h"
#include "server/session.h"

namespace wharfd::testing {

inline server::SocketAddress make_address(const std::string& host, uint16_t port) {
  server::SocketAddress a;
  if (host.find(':') == std::string::npos) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(a.get());
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET, host.c_str(), &v4->sin_addr), 1) << host;
    a.length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(a.get());
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr), 1) << host;
    a.length = sizeof *v6;
  }
  return a;
}

// "host port" of an address, for readable comparisons.
inline std::string describe(const server::SocketAddress& a) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a.family() == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(a.get());
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + " " + std::to_string(ntohs(v4->sin_port)) + " len " + std::to_string(a.length);
  }
  if (a.family() == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(a.get());
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return std::string(text) + " " + std::to_string(ntohs(v6->sin6_port)) + " len " + std::to_string(a.length);
  }
  return "family " + std::to_string(a.family()) + " len " + std::to_string(a.length);
}

inline bool all_zero(const server::SocketAddress& a) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&a.storage);
  for (size_t i = 0; i < sizeof a.storage; i++)
    if (bytes[i] != 0) return false;
  return a.length == 0;
}

inline bool is_open(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

// A control-connection fixture whose session has a client at `peer` and
// reached us at `local`; the login's uid is our own so that lowering the
// effective uid after a bind always works.
class PortsFixture : public ControlFixture {
 protected:
  void connect_session(const std::string& peer, const std::string& local, uint16_t peer_port = 40000,
                       uint16_t local_port = 21) {
    server::session.peer_addr = make_address(peer, peer_port);
    server::session.local_addr = make_address(local, local_port);
    server::session.credentials.uid = geteuid();
  }
  void TearDown() override {
    if (server::session.passive_socket >= 0) close(server::session.passive_socket);
    if (server::session.data_socket >= 0 && server::session.data_socket != server::session.passive_socket)
      close(server::session.data_socket);
    server::session.passive_socket = server::session.data_socket = -1;
    ControlFixture::TearDown();
  }
};

}  // namespace wharfd::testing
