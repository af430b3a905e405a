// A control connection over a socketpair for unit tests: the test writes
// what the client sends and reads what the server answered.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "server/io.h"
#include "server/session.h"

namespace wharfd::testing {

class ControlFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    server::use_control_descriptors(fds_[1], fds_[1]);
    server::session = server::Session{};
    server::settings = server::Settings{};
  }
  void TearDown() override {
    server::use_control_descriptors(0, 1);
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  // What the client sends.
  void client_sends(const std::string& bytes) {
    ASSERT_EQ(write(fds_[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The client hangs up its sending side.
  void client_ends() { shutdown(fds_[0], SHUT_WR); }
  // Everything the server has written so far.
  std::string server_wrote() {
    std::string all;
    char buffer[4096];
    pollfd p{fds_[0], POLLIN, 0};
    while (poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
      ssize_t n = read(fds_[0], buffer, sizeof buffer);
      if (n <= 0) break;
      all.append(buffer, static_cast<size_t>(n));
    }
    return all;
  }

  int fds_[2] = {-1, -1};
};

}  // namespace wharfd::testing
