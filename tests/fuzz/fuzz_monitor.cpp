// Fuzz target: the monitor's request handling, what the root side reads
// from a serving process. Each input is a run of requests (USER, PASS and
// log_in with fuzzed fields, or raw datagrams) sent over a real channel to
// `handle_request`, with the real account policy, password check and
// login records over the fixture /etc of the sandbox (tools/fuzz.sh). Only
// the processes of a login are stood in for (a login would take the
// account's identity in the fuzzing process's child and wait there), and
// yescrypt, whose 25 ms would make every PASS of an unknown name the
// whole run (fuzz_monitor_wraps below).
//
// After every request the table must hold, checked here independently of
// the code under test:
// - a violation changes nothing and answers nothing;
// - an answered request is one the table allows in the state it came in,
//   and gets exactly one answer, of its own kind;
// - the state that follows is the one the request leads to, the failure
//   count never passes the limit, and closing is final;
// - a password is accepted only when it is the account's own (the
//   fixture's s3cret for a login account), and a login is set up only
//   right after such a PASS;
// - no byte of a request is left in the received message (passwords are
//   wiped on every path).
// WHARFD_FUZZ_TRACE=1 prints each request with the state it met and left.
#include <fuzzer/FuzzedDataProvider.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "auth/login.h"
#include "fuzz_support.h"
#include "privsep/channel.h"
#include "privsep/login_authority.h"
#include "privsep/messages.h"
#include "privsep/monitor.h"
#include "privsep/serving_processes.h"
#include "server/session.h"
#include "server/settings.h"

namespace {

using namespace wharfd::privsep;
using wharfd::fuzz::invariant_failed;
using wharfd::server::session;

// Names of the fixture (tests/system/fixture.py, less the anonymous
// account), and names of no account.
const char* const names[] = {"alice", "carol", "nobody", "bob", "dave", "erin", "root", "ftp", "no-such-user", ""};
constexpr const char* fixture_password = "s3cret";

// What the stand-in login process does; set per request from the input.
bool next_setup_fails = false;
bool next_setup_ends_session = false;
int setup_calls = 0;
// The serving side's end of the channel the monitor answers on now.
int serving_end = -1;

// A message already waiting on `fd`, or status error.
Received receive_now(int fd) {
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, 0) != 1) return Received{};
  return receive_message(fd);
}

// Every open channel end the stand-in made, closed after the input.
std::vector<int> stand_in_ends;

bool accepts(int serving_state, MessageType type, const Monitor& monitor) {
  const auto state = static_cast<LoginState>(serving_state);
  switch (type) {
    case MessageType::user:
      return state != LoginState::closing && !(state == LoginState::logged_in && monitor.restricted_login);
    case MessageType::pass: return state == LoginState::user_given && monitor.failures < wharfd::auth::login_failure_limit;
    case MessageType::log_in: return state == LoginState::password_checked;
    default: return false;
  }
}

MessageType answer_type(MessageType request) {
  switch (request) {
    case MessageType::user: return MessageType::user_verdict;
    case MessageType::pass: return MessageType::pass_verdict;
    default: return MessageType::login_outcome;
  }
}

// The accounts whose password is s3cret by a method that runs here for
// real (carol's yescrypt matches nothing here; bob and root are refused).
bool is_login_account(const std::string& name) { return name == "alice" || name == "dave" || name == "erin"; }

}  // namespace

// The stand-ins (ld --wrap, see tests/fuzz/CMakeLists.txt). The one that
// returns a C++ type keeps C++ linkage and takes the wrapped symbol's name.
LoginProcess stand_in_login_process(int) __asm__("__wrap__ZN6wharfd7privsep19start_login_processEi");

// wharfd::privsep::start_login_process: a login process that reports at
// once, as the input says; its channel becomes the one the monitor answers.
LoginProcess stand_in_login_process(int) {
  setup_calls++;
  LoginProcess started;
  if (next_setup_fails) {
    started.failure = wharfd::auth::SetupFailure{550, "Can't set uid.", next_setup_ends_session, 1};
    return started;
  }
  int channel[2];
  int handover[2];
  if (!make_channel(channel) || !make_channel(handover)) invariant_failed("socketpair");
  stand_in_ends.insert(stand_in_ends.end(), {channel[1], handover[1]});
  started.pid = 1;  // no child: the fuzzing process never waits for it
  started.channel = channel[0];
  started.handover = handover[0];
  serving_end = channel[1];
  return started;
}

extern "C" {

char* __real_crypt_rn(const char* phrase, const char* setting, void* data, int size);
// yescrypt settings (the stand-in hash, carol's) hash to a text that matches
// nothing; every other method runs for real.
char* __wrap_crypt_rn(const char* phrase, const char* setting, void* data, int size) {
  if (std::strncmp(setting, "$y$", 3) == 0) {
    static char no_match[] = "$y$stand-in";
    return no_match;
  }
  return __real_crypt_rn(phrase, setting, data, size);
}

// wharfd::server::sleep_until: the failure pacing's wait, which would only
// slow the fuzzer down (its time is tests/unit/privsep_failure_pacing_test.cpp's).
void __wrap__ZN6wharfd6server11sleep_untilENSt6chrono10time_pointINS1_3_V212steady_clockENS1_8durationIlSt5ratioILl1ELl1000000000EEEEEE(
    std::chrono::steady_clock::time_point) {}

}  // extern "C"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  session = wharfd::server::Session{};
  wharfd::server::settings = wharfd::server::Settings{};
  begin_account(session);
  int first[2];
  if (!make_channel(first)) invariant_failed("socketpair");
  Monitor monitor;
  monitor.channel = first[0];
  serving_end = first[1];
  setup_calls = 0;
  static const bool trace = std::getenv("WHARFD_FUZZ_TRACE") != nullptr;
  std::string last_name;
  bool last_pass_accepted = false;

  for (int step = 0; step < 32 && in.remaining_bytes() > 0; step++) {
    Message request;
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 0:
      case 1: {
        std::string name = in.ConsumeBool() ? names[in.ConsumeIntegralInRange<size_t>(0, std::size(names) - 1)]
                                            : in.ConsumeRandomLengthString(1100);
        request = encode(UserRequest{name});
        break;
      }
      case 2:
      case 3:
        request = encode(PassRequest{in.ConsumeBool() ? fixture_password : in.ConsumeRandomLengthString(1100)});
        break;
      case 4: request = encode(LogInRequest{}); break;
      default: request = Message::from_bytes(in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(0, 5000))); break;
    }
    next_setup_fails = in.ConsumeBool();
    next_setup_ends_session = in.ConsumeBool();

    const std::vector<uint8_t> bytes = request.bytes();
    if (send(serving_end, bytes.data(), bytes.size(), 0) < 0) continue;  // longer than a datagram may be
    const int answer_end = serving_end;
    Received received = receive_message(monitor.channel);
    const LoginState before = monitor.state;
    const int failures_before = monitor.failures;
    const int setups_before = setup_calls;
    const MessageType type = bytes.empty() ? MessageType{0} : MessageType{bytes[0]};
    const bool allowed = accepts(static_cast<int>(before), type, monitor);
    std::string why;
    const RequestOutcome outcome = handle_request(monitor, received, why);
    if (trace)
      std::fprintf(stderr, "request %d in state %d: %s, state %d, failures %d\n", static_cast<int>(type),
                   static_cast<int>(before), outcome == RequestOutcome::answered ? "answered" : why.c_str(),
                   static_cast<int>(monitor.state), monitor.failures);

    for (uint8_t b : received.message.bytes())
      if (b != 0) invariant_failed("a request's bytes stayed in the monitor's memory");
    if (outcome == RequestOutcome::violation) {
      if (monitor.state != before || monitor.failures != failures_before || setup_calls != setups_before)
        invariant_failed("a violation changed the monitor's state");
      if (why.empty()) invariant_failed("a violation without a reason");
      Received nothing = receive_now(answer_end);
      if (nothing.status == Received::Status::ok) invariant_failed("a violation was answered");
      break;  // the session ends here
    }
    if (!allowed) invariant_failed("a request the table does not allow in its state was answered");
    Received answer = receive_now(answer_end);
    if (answer.status != Received::Status::ok || answer.message.type() != answer_type(type))
      invariant_failed("an answered request got no answer of its own kind");
    for (int d : answer.descriptors) close(d);
    if (receive_now(answer_end).status == Received::Status::ok) invariant_failed("two answers to one request");
    if (monitor.failures > wharfd::auth::login_failure_limit) invariant_failed("failures past the limit");

    switch (type) {
      case MessageType::user: {
        UserRequest r;
        Message copy = Message::from_bytes(bytes);
        decode(copy, r);
        last_name = r.name;
        last_pass_accepted = false;
        if (monitor.state != LoginState::user_given) invariant_failed("USER did not lead to user_given");
        break;
      }
      case MessageType::pass: {
        PassRequest r;
        Message copy = Message::from_bytes(bytes);
        decode(copy, r);
        const std::string password = r.password;
        wharfd::auth::PassVerdict verdict;
        decode(answer.message, verdict);
        if (verdict.accepted && !(password == fixture_password && is_login_account(last_name)))
          invariant_failed("a password that is not the account's was accepted");
        last_pass_accepted = verdict.accepted;
        const LoginState expected = verdict.accepted ? LoginState::password_checked
                                    : monitor.failures >= wharfd::auth::login_failure_limit ? LoginState::closing
                                                                                            : LoginState::no_user;
        if (monitor.state != expected || monitor.failures != failures_before + (verdict.accepted ? 0 : 1))
          invariant_failed("PASS led to the wrong state or count");
        break;
      }
      default: {
        if (!last_pass_accepted || setup_calls != setups_before + 1)
          invariant_failed("a login was set up without a password accepted just before");
        last_pass_accepted = false;
        LoginOutcome outcome_message;
        decode(answer.message, outcome_message);
        const LoginState expected = !outcome_message.failure                 ? LoginState::logged_in
                                    : outcome_message.failure->ends_session ? LoginState::closing
                                                                            : LoginState::no_user;
        if (monitor.state != expected) invariant_failed("log_in led to the wrong state");
        break;
      }
    }
  }
  // The real end of a monitored session, less its _exit.
  log_out();
  close(monitor.channel);  // the first channel's end, unless a login replaced it
  close(first[1]);
  for (int d : stand_in_ends) close(d);
  stand_in_ends.clear();
  return 0;
}
