// The passive port range: the walk covers every port once from any start,
// and the listener takes a free port of the range or reports it exhausted.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <cerrno>
#include <set>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "transfer/passive_range.h"
#include "transfer/socket_address.h"

namespace wharfd::testing {
namespace {

using transfer::range_port;

TEST(PassiveRange, WalkVisitsEveryPortOnceFromAnyStart) {
  struct Case {
    uint16_t min, max;
    uint32_t start;
  } cases[] = {{50000, 50009, 0}, {50000, 50009, 7}, {50000, 50009, 4294967295u}, {1, 65535, 123456},
               {21, 21, 99}};
  for (const Case& c : cases) {
    std::set<uint16_t> seen;
    const uint32_t size = static_cast<uint32_t>(c.max - c.min) + 1;
    for (uint32_t step = 0; step < size; step++) {
      uint16_t port = range_port(c.min, c.max, c.start, step);
      EXPECT_GE(port, c.min);
      EXPECT_LE(port, c.max);
      seen.insert(port);
    }
    EXPECT_EQ(seen.size(), size) << c.min << "-" << c.max << " from " << c.start;
    EXPECT_EQ(range_port(c.min, c.max, c.start, 0), c.min + c.start % size);
  }
}

server::SocketAddress loopback(uint16_t port) {
  auto address = transfer::resolve_numeric("127.0.0.1", std::to_string(port).c_str(), AF_INET, false);
  return *address;
}

uint16_t bound_port(int fd) {
  server::SocketAddress a;
  a.length = sizeof a.storage;
  EXPECT_EQ(getsockname(fd, a.get(), &a.length), 0);
  return transfer::address_port(a);
}

// Holds a port the way another session's listener would.
int occupy(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  server::SocketAddress a = loopback(port);
  if (bind(fd, a.get(), a.length) < 0 || listen(fd, 1) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(PassiveRange, TakesTheFreePortAndReportsAFullRange) {
  // A small range of our own: find four consecutive ports we can hold.
  std::vector<int> held;
  uint16_t min = 0;
  for (uint16_t base = 40000; base < 40400 && min == 0; base += 4) {
    for (int fd : held) close(fd);
    held.clear();
    for (uint16_t p = base; p < base + 4; p++) {
      int fd = occupy(p);
      if (fd < 0) break;
      held.push_back(fd);
    }
    if (held.size() == 4) min = base;
  }
  ASSERT_NE(min, 0) << "no four free ports";
  const uint16_t max = static_cast<uint16_t>(min + 3);

  errno = 0;
  EXPECT_EQ(transfer::listen_in_port_range(AF_INET, loopback(0), min, max), -1);
  EXPECT_EQ(errno, EADDRINUSE);

  // One port left free: every search finds it, wherever it starts.
  close(held[2]);
  for (int attempt = 0; attempt < 8; attempt++) {
    int fd = transfer::listen_in_port_range(AF_INET, loopback(0), min, max);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(bound_port(fd), min + 2);
    int on = 0;
    socklen_t length = sizeof on;
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &length), 0);
    EXPECT_EQ(on, 1);
    close(fd);
  }
  for (size_t i = 0; i < held.size(); i++)
    if (i != 2) close(held[i]);
}

}  // namespace
}  // namespace wharfd::testing
