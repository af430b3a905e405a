// The monitor's request checking, with a fake serving process on the other
// end of a real channel: requests out of order, cut, oversized or with
// fields left over end the session; requests in order are answered.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "privsep/channel.h"
#include "privsep/monitor.h"
#include "server/session.h"
#include "server/settings.h"

namespace wharfd::testing {
namespace {

using privsep::LoginState;
using privsep::Message;
using privsep::MessageType;
using privsep::Received;
using privsep::RequestOutcome;

constexpr const char* unknown_name = "no-such-account-anywhere";

class MonitorRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    server::session = server::Session{};
    server::settings = server::Settings{};
    ASSERT_TRUE(privsep::make_channel(ends));
    monitor.channel = ends[0];
  }
  void TearDown() override {
    close(ends[0]);
    close(ends[1]);
  }

  // Sends `bytes` as one datagram from the fake client, lets the monitor
  // handle what arrives, and returns its outcome.
  RequestOutcome deliver(const std::vector<uint8_t>& bytes) {
    EXPECT_EQ(send(ends[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    Received received = privsep::receive_message(ends[0]);
    why.clear();
    return privsep::handle_request(monitor, received, why);
  }
  RequestOutcome deliver(const Message& m) { return deliver(m.bytes()); }

  // The monitor's answer to the fake client.
  Message answer() {
    Received r = privsep::receive_message(ends[1]);
    EXPECT_EQ(r.status, Received::Status::ok);
    return r.message;
  }

  static Message text_request(MessageType type, const std::string& text) {
    Message m(type);
    m.put_text(text);
    return m;
  }

  int ends[2] = {-1, -1};
  privsep::Monitor monitor;
  std::string why;
};

TEST_F(MonitorRequests, OutOfOrderRequestsEndTheSession) {
  struct Case {
    LoginState state;
    Message request;
    bool restricted = false;
  };
  const std::vector<Case> cases = {
      {LoginState::no_user, text_request(MessageType::pass, "secret")},
      {LoginState::no_user, Message(MessageType::log_in)},
      {LoginState::user_given, Message(MessageType::log_in)},  // no password checked yet
      {LoginState::password_checked, text_request(MessageType::pass, "again")},
      {LoginState::logged_in, text_request(MessageType::pass, "x")},
      {LoginState::logged_in, text_request(MessageType::user, "ftp"), true},  // guest or change-root
      {LoginState::closing, text_request(MessageType::user, "carol")},
  };
  for (const Case& c : cases) {
    monitor.state = c.state;
    monitor.restricted_login = c.restricted;
    EXPECT_EQ(deliver(c.request), RequestOutcome::violation) << static_cast<int>(c.state);
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(monitor.state, c.state) << "a refused request changes nothing";
  }
}

TEST_F(MonitorRequests, MalformedRequestsEndTheSession) {
  Message left_over = text_request(MessageType::user, "carol");
  left_over.put_number(7);
  Message cut = text_request(MessageType::user, "carol");
  std::vector<uint8_t> truncated = cut.bytes();
  truncated.resize(truncated.size() - 2);  // the text is shorter than its count
  Message long_name = text_request(MessageType::user, std::string(1025, 'a'));
  Message inner_zero = text_request(MessageType::user, std::string("car\0ol", 6));
  Message login_with_field(MessageType::log_in);
  login_with_field.put_number(1);
  Message unknown(static_cast<MessageType>(99));
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"field left over", left_over.bytes()},
      {"truncated text", truncated},
      {"only a type", {static_cast<uint8_t>(MessageType::user)}},
      {"name over its limit", long_name.bytes()},
      {"zero byte in a name", inner_zero.bytes()},
      {"log_in with a field", login_with_field.bytes()},
      {"unknown type", unknown.bytes()},
      {"longer than any message", std::vector<uint8_t>(privsep::message_size_limit + 100, 1)},
  };
  for (const auto& [name, bytes] : cases) {
    monitor.state = LoginState::no_user;
    EXPECT_EQ(deliver(bytes), RequestOutcome::violation) << name;
    EXPECT_FALSE(why.empty()) << name;
  }
}

TEST_F(MonitorRequests, EndOfTheChannelIsNoRequest) {
  shutdown(ends[1], SHUT_WR);
  Received received = privsep::receive_message(ends[0]);
  EXPECT_EQ(received.status, Received::Status::end_of_stream);
  EXPECT_EQ(privsep::handle_request(monitor, received, why), RequestOutcome::violation);
}

// An unknown name is answered like any other, then its password fails; the
// sixth failure is the last PASS the monitor takes.
TEST_F(MonitorRequests, PasswordFailuresAreCountedByTheMonitor) {
  for (int attempt = 1; attempt <= 6; attempt++) {
    ASSERT_EQ(deliver(text_request(MessageType::user, unknown_name)), RequestOutcome::answered) << why;
    Message verdict = answer();
    ASSERT_EQ(verdict.type(), MessageType::user_verdict);
    EXPECT_EQ(verdict.take_number(), 1) << "refused";
    EXPECT_EQ(monitor.state, LoginState::user_given);

    ASSERT_EQ(deliver(text_request(MessageType::pass, "wrong")), RequestOutcome::answered) << why;
    Message pass = answer();
    ASSERT_EQ(pass.type(), MessageType::pass_verdict);
    EXPECT_EQ(pass.take_number(), 0) << "not accepted";
    EXPECT_EQ(monitor.failures, attempt);
  }
  EXPECT_EQ(monitor.state, LoginState::closing);
  EXPECT_EQ(deliver(text_request(MessageType::user, unknown_name)), RequestOutcome::violation);
}

}  // namespace
}  // namespace wharfd::testing
