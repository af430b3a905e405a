// Fuzz target: the go, the one message a new login process reads at its
// start (as root, before it takes the account's identity), and the other
// answers a serving process decodes from the monitor. Each input is a
// datagram as it arrives; every decode of messages.h is tried on it.
//
// Fails on: sanitizer reports; a decode that takes a message of another
// type; a go whose login line would not fit the session record or holds a
// zero byte; a decoded message whose encoding does not decode to the same
// fields (the two ends would disagree about what was sent).
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "privsep/messages.h"
#include "server/session.h"

namespace {

using namespace wharfd::privsep;
using wharfd::fuzz::invariant_failed;

bool same(const wharfd::server::Credentials& a, const wharfd::server::Credentials& b) {
  return a.name == b.name && a.start_dir == b.start_dir && a.home_dir == b.home_dir && a.shell == b.shell &&
         a.remote_host == b.remote_host && a.message == b.message && a.anonymous_ident == b.anonymous_ident &&
         a.uid == b.uid && a.gid == b.gid && a.guest == b.guest && a.change_root == b.change_root &&
         a.logged_in == b.logged_in && a.denied == b.denied && a.expired == b.expired &&
         a.auth_method == b.auth_method && a.password_hash.empty() && b.password_hash.empty();
}

// Decodes `bytes` as T; when taken, the type must be T's and the fields must
// survive another encode and decode.
template <typename T, typename Same>
void try_decode(const std::vector<uint8_t>& bytes, MessageType type, Same same_fields) {
  Message m = Message::from_bytes(bytes);
  T decoded;
  if (!decode(m, decoded)) return;
  if (bytes.empty() || bytes[0] != static_cast<uint8_t>(type)) invariant_failed("a decode took another type");
  Message again = encode(decoded);
  T redecoded;
  if (!decode(again, redecoded) || !same_fields(decoded, redecoded))
    invariant_failed("an encoding that does not decode to its fields");
}

bool same_failure(const std::optional<wharfd::auth::SetupFailure>& a,
                  const std::optional<wharfd::auth::SetupFailure>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->code == b->code && a->text == b->text && a->ends_session == b->ends_session &&
                a->status == b->status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > message_size_limit) return 0;  // the channel refuses it before any decode
  const std::vector<uint8_t> bytes(data, data + size);

  Message m = Message::from_bytes(bytes);
  Go go;
  if (decode(m, go)) {
    if (go.login_line.size() >= sizeof wharfd::server::Session::login_line ||
        go.login_line.find('\0') != std::string::npos)
      invariant_failed("a go whose login line does not fit the session record");
    Message again = encode(go);
    Go redecoded;
    if (!decode(again, redecoded) || !same(go.credentials, redecoded.credentials) ||
        go.login_line != redecoded.login_line)
      invariant_failed("a go that does not survive its own encoding");
  }
  try_decode<wharfd::auth::UserVerdict>(bytes, MessageType::user_verdict, [](const auto& a, const auto& b) {
    return a.refused == b.refused && a.guest == b.guest && a.change_root == b.change_root && a.message == b.message &&
           a.account_name == b.account_name;
  });
  try_decode<wharfd::auth::PassVerdict>(bytes, MessageType::pass_verdict, [](const auto& a, const auto& b) {
    return a.accepted == b.accepted && a.message == b.message && a.expired == b.expired;
  });
  try_decode<LoginOutcome>(bytes, MessageType::login_outcome,
                           [](const auto& a, const auto& b) { return same_failure(a.failure, b.failure); });
  try_decode<SetupReport>(bytes, MessageType::setup_report, [](const auto& a, const auto& b) {
    return a.home_missing == b.home_missing && same_failure(a.failure, b.failure);
  });
  try_decode<Greet>(bytes, MessageType::greet, [](const auto&, const auto&) { return true; });
  try_decode<UserRequest>(bytes, MessageType::user, [](const auto& a, const auto& b) {
    return a.name == b.name && a.name.size() <= text_field_limit && a.name.find('\0') == std::string::npos;
  });
  try_decode<PassRequest>(bytes, MessageType::pass, [](const auto& a, const auto& b) {
    return a.password == b.password && a.password.size() <= text_field_limit;
  });
  return 0;
}
