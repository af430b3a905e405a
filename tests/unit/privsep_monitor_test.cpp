// The monitor's request checking, with a fake serving process on the other
// end of a real channel: requests out of order, cut, oversized or with
// fields left over end the session; requests in order are answered.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "privsep/channel.h"
#include "privsep/handover.h"
#include "privsep/login_authority.h"
#include "privsep/messages.h"
#include "privsep/monitor.h"
#include "privsep/serving_processes.h"
#include "server/session.h"
#include "server/settings.h"

namespace wharfd::testing {
namespace {

using privsep::LoginState;
using privsep::Message;
using privsep::MessageType;
using privsep::Received;
using privsep::RequestOutcome;

// Plays the client on one end of a privsep channel while the monitor's code handles the other,
// then tests the login order, called a go, that a waiting candidate process receives. In the
// MonitorRequests tests, deliver() sends one datagram and runs handle_request on it, and answer()
// reads the reply from the client's end. The LoginOrder tests encode a session with login_order
// and decode it with apply_login_order, without a channel. The LoginCandidate tests fork real
// candidates and watch their exit status and channel. not_a_go() supplies the same bad messages to
// both the decoder and the candidates.
constexpr const char* unknown_name = "no-such-account-anywhere";

class MonitorRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    server::session = server::Session{};
    server::settings = server::Settings{};
    privsep::begin_account(server::session);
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
    // Cleared before handling, so a non-empty text afterwards was set by this request and not by
    // an earlier one.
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
  // Each request is well formed, so it is the state that gets it refused. The row with `true` also
  // needs restricted_login: it stands for a logged-in session that may not start over with a new
  // USER.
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
    // The state is assigned directly instead of being reached through a login, so no row depends
    // on the one before it.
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
  // Three letters of "carol" remain while the count in front of them still says five.
  truncated.resize(truncated.size() - 2);  // the text is shorter than its count
  Message long_name = text_request(MessageType::user, std::string(1025, 'a'));
  // The explicit length 6 keeps the zero byte and the letters after it; built from the bare
  // literal, the string would end at "car" and be an ordinary name.
  Message inner_zero = text_request(MessageType::user, std::string("car\0ol", 6));
  Message login_with_field(MessageType::log_in);
  login_with_field.put_number(1);
  Message unknown(static_cast<MessageType>(99));
  // Rows hold raw bytes because the cut and oversized ones are not what a Message would produce by
  // itself.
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
  // Only the sending direction is shut, which is enough for the monitor's side to see the end of
  // the stream; the descriptor stays open for TearDown to close.
  shutdown(ends[1], SHUT_WR);
  Received received = privsep::receive_message(ends[0]);
  EXPECT_EQ(received.status, Received::Status::end_of_stream);
  EXPECT_EQ(privsep::handle_request(monitor, received, why), RequestOutcome::violation);
}

// An unknown name is answered like any other, then its password fails; the
// sixth failure is the last PASS the monitor takes. The account it looks up
// is its own record: the session record stays as the serving side left it.
TEST_F(MonitorRequests, PasswordFailuresAreCountedByTheMonitor) {
  for (int attempt = 1; attempt <= 6; attempt++) {
    // nobody exists everywhere, and its shell keeps it out.
    const char* name = attempt % 2 != 0 ? unknown_name : "nobody";
    ASSERT_EQ(deliver(text_request(MessageType::user, name)), RequestOutcome::answered) << why;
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
  EXPECT_TRUE(server::session.credentials.name.empty());
  EXPECT_FALSE(server::session.credentials.denied);
  EXPECT_EQ(monitor.state, LoginState::closing);
  EXPECT_EQ(deliver(text_request(MessageType::user, unknown_name)), RequestOutcome::violation);
}

// The go a login process waits for carries everything PASS may have decided.
TEST(GoMessage, CarriesTheCheckedCredentialsAndTheLoginLine) {
  privsep::Go sent;
  server::Credentials& c = sent.credentials;
  c.name = "mapped-by-pam";
  c.start_dir = "/pub";
  c.home_dir = "/srv/ftp";
  c.shell = "/bin/sh";
  c.remote_host = "client.example";
  c.message = "a text for 230";
  c.anonymous_ident = "guest@";
  c.uid = 2003;
  c.gid = 2100;
  c.guest = true;
  c.change_root = false;
  c.logged_in = true;
  c.expired = 2;
  c.auth_method = server::AuthMethod::pam;
  sent.login_line = "ftp4242";
  c.password_hash = "$6$saltsalt$hash";

  Message order = privsep::encode(sent);
  privsep::Go got;
  got.credentials.name = "left from USER";
  ASSERT_TRUE(privsep::decode(order, got));
  const server::Credentials& g = got.credentials;
  EXPECT_EQ(g.name, "mapped-by-pam");
  EXPECT_EQ(g.start_dir, "/pub");
  EXPECT_EQ(g.home_dir, "/srv/ftp");
  EXPECT_EQ(g.shell, "/bin/sh");
  EXPECT_EQ(g.remote_host, "client.example");
  EXPECT_EQ(g.message, std::optional<std::string>("a text for 230"));
  EXPECT_EQ(g.anonymous_ident, "guest@");
  EXPECT_EQ(g.uid, 2003u);
  EXPECT_EQ(g.gid, 2100u);
  EXPECT_TRUE(g.guest);
  EXPECT_FALSE(g.change_root);
  EXPECT_TRUE(g.logged_in);
  EXPECT_EQ(g.expired, 2u);
  EXPECT_EQ(g.auth_method, server::AuthMethod::pam);
  EXPECT_EQ(got.login_line, "ftp4242");
  EXPECT_TRUE(g.password_hash.empty()) << "the hash never travels";
  const std::string bytes(order.bytes().begin(), order.bytes().end());
  EXPECT_EQ(bytes.find("$6$saltsalt$hash"), std::string::npos);

  sent.credentials.message.reset();
  Message without = privsep::encode(sent);
  ASSERT_TRUE(privsep::decode(without, got));
  EXPECT_FALSE(got.credentials.message.has_value());
}

Message text_message(MessageType type, const std::string& text) {
  Message m(type);
  m.put_text(text);
  return m;
}

// Anything but one whole go; a login process is to take none of them.
std::vector<std::pair<const char*, Message>> not_a_go() {
  privsep::Go sent;
  sent.credentials.name = "carol";
  sent.login_line = "ftp1";
  const Message go = privsep::encode(sent);
  Message left_over = go;
  left_over.put_number(0);
  std::vector<uint8_t> cut = go.bytes();
  cut.resize(cut.size() - 1);
  std::vector<uint8_t> retyped = go.bytes();
  retyped[0] = static_cast<uint8_t>(MessageType::greet);
  // The login line is the last field: one that would not fit its buffer.
  Message long_line = Message::from_bytes({go.bytes().begin(), go.bytes().end() - 8 - 4});
  long_line.put_text(std::string(sizeof server::Session::login_line, 'L'));
  return {
      {"user", text_message(MessageType::user, "carol")},
      {"pass", text_message(MessageType::pass, "secret")},
      {"log_in", Message(MessageType::log_in)},
      {"greet", Message(MessageType::greet)},
      {"go with a field left over", left_over},
      {"go cut short", Message::from_bytes(cut)},
      {"go's fields under another type", Message::from_bytes(retyped)},
      {"empty go", Message(MessageType::go)},
      {"login line longer than its buffer", long_line},
  };
}

TEST(GoMessage, AnythingButAWholeGoIsRefused) {
  for (auto& [name, message] : not_a_go()) {
    privsep::Go got;
    got.credentials.name = "untouched";
    Message copy = message;
    EXPECT_FALSE(privsep::decode(copy, got)) << name;
    EXPECT_EQ(got.credentials.name, "untouched") << name;
    EXPECT_TRUE(got.login_line.empty()) << name;
  }
}

// Every message's decode takes exactly what its encode wrote: the same
// bytes cut by one, with a number more, or under another type are refused.
TEST(MessageCodecs, EachDecodeTakesOnlyItsOwnWholeMessage) {
  using namespace privsep;
  auth::UserVerdict user_verdict;
  user_verdict.refused = 0;
  user_verdict.message = "welcome";
  user_verdict.account_name = "carol";
  auth::PassVerdict pass_verdict;
  pass_verdict.accepted = true;
  pass_verdict.expired = 2;
  const auth::SetupFailure failure{530, "User dave: can't change directory to /nowhere.", false, 1};
  // Each row: the encoded message, and whether a decode of its own type takes it.
  struct Row {
    const char* name;
    Message encoded;
    bool (*decodes)(Message&);
  };
  const std::vector<Row> rows = {
      {"user", encode(UserRequest{"carol"}), [](Message& m) { UserRequest r; return decode(m, r) && r.name == "carol"; }},
      {"pass", encode(PassRequest{"s3cret"}),
       [](Message& m) { PassRequest r; return decode(m, r) && r.password == "s3cret"; }},
      {"log_in", encode(LogInRequest{}), [](Message& m) { LogInRequest r; return decode(m, r); }},
      {"greet", encode(Greet{}), [](Message& m) { Greet r; return decode(m, r); }},
      {"user_verdict", encode(user_verdict),
       [](Message& m) {
         auth::UserVerdict v;
         return decode(m, v) && v.refused == 0 && v.message == std::optional<std::string>("welcome") &&
                v.account_name == "carol";
       }},
      {"pass_verdict", encode(pass_verdict),
       [](Message& m) { auth::PassVerdict v; return decode(m, v) && v.accepted && !v.message && v.expired == 2; }},
      {"login_outcome success", encode(LoginOutcome{}),
       [](Message& m) { LoginOutcome o; o.failure = auth::SetupFailure{}; return decode(m, o) && !o.failure; }},
      {"login_outcome failure", encode(LoginOutcome{failure}),
       [](Message& m) {
         LoginOutcome o;
         return decode(m, o) && o.failure && o.failure->code == 530 && !o.failure->ends_session &&
                o.failure->text.find("/nowhere.") != std::string::npos;
       }},
      {"setup_report home missing", encode(SetupReport{std::nullopt, true}),
       [](Message& m) { SetupReport r; return decode(m, r) && !r.failure && r.home_missing; }},
      {"setup_report failure", encode(SetupReport{auth::SetupFailure{550, "Can't set uid.", true, 1}, false}),
       [](Message& m) {
         SetupReport r;
         return decode(m, r) && r.failure && r.failure->text == "Can't set uid." && r.failure->ends_session;
       }},
  };
  for (const Row& row : rows) {
    Message whole = row.encoded;
    EXPECT_TRUE(row.decodes(whole)) << row.name;
    Message longer = row.encoded;
    longer.put_number(0);
    EXPECT_FALSE(row.decodes(longer)) << row.name << " with a field left over";
    if (row.encoded.bytes().size() > 1) {
      std::vector<uint8_t> cut = row.encoded.bytes();
      cut.pop_back();
      Message shorter = Message::from_bytes(cut);
      EXPECT_FALSE(row.decodes(shorter)) << row.name << " cut short";
    }
    for (const Row& other : rows) {
      if (other.encoded.type() == row.encoded.type()) continue;
      Message foreign = other.encoded;
      EXPECT_FALSE(row.decodes(foreign)) << row.name << " took " << other.name;
    }
  }
}

// The hand-over's decode is pure: a whole message matched by its descriptors.
TEST(HandoverMessage, DecodesWhatWasEncodedAndMatchesItsDescriptors) {
  privsep::HandedOverState sent;
  sent.idle_timeout = 120;
  sent.login_failures = 3;
  sent.transfer_type = server::transfer_type_image;
  sent.passive = true;
  std::strcpy(sent.user, "carol");
  std::memset(sent.urgent_line, 'U', sizeof sent.urgent_line);  // not terminated by the sender
  sent.rename_from = "old-name";
  sent.lines_urgent = true;
  sent.data_private = true;
  sent.unread = "NOOP\r\nPWD\r\n";
  privsep::HandedOverState got;
  Message m = privsep::encode(sent);
  ASSERT_TRUE(privsep::decode(m, 2, got));
  EXPECT_EQ(got.idle_timeout, 120);
  EXPECT_EQ(got.login_failures, 3);
  EXPECT_EQ(got.transfer_type, server::transfer_type_image);
  EXPECT_STREQ(got.user, "carol");
  EXPECT_EQ(std::strlen(got.urgent_line), sizeof got.urgent_line - 1) << "terminated on receipt";
  EXPECT_EQ(got.rename_from, std::optional<std::string>("old-name"));
  EXPECT_TRUE(got.lines_urgent && got.data_private && !got.control_secure);
  EXPECT_EQ(got.unread, "NOOP\r\nPWD\r\n");
  for (size_t descriptors : {0u, 1u, 3u}) {
    privsep::HandedOverState untouched;
    Message again = privsep::encode(sent);
    EXPECT_FALSE(privsep::decode(again, descriptors, untouched)) << descriptors << " descriptors";
    EXPECT_EQ(untouched.user[0], '\0');
  }
  Message longer = privsep::encode(sent);
  longer.put_number(1);
  EXPECT_FALSE(privsep::decode(longer, 2, got));
}

// A real login process, forked from this process as from a monitor: sent
// anything but a go it ends, and it reports nothing, so no set-up starts.
TEST(LoginProcess, EndsWithoutAReportOnAnythingButGo) {
  server::session = server::Session{};
  for (auto& [name, message] : not_a_go()) {
    privsep::LoginProcess started = privsep::fork_login_process(-1);
    ASSERT_GT(started.pid, 0) << name;
    ASSERT_TRUE(privsep::send_message(started.channel, message)) << name;
    int status = 0;
    ASSERT_EQ(waitpid(started.pid, &status, 0), started.pid) << name;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << name << ": status " << status;
    Received after = privsep::receive_message(started.channel);
    EXPECT_EQ(after.status, Received::Status::end_of_stream) << name;
    close(started.channel);
    close(started.handover);
  }
}

}  // namespace
}  // namespace wharfd::testing
