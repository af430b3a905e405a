// Fuzz target: the hand-over's decode, what a new login process reads from
// the process before it. The input is the number of descriptors that came
// beside it (byte 0) and the datagram.
//
// Fails on: sanitizer reports; a state taken whose descriptors do not match
// it (one for the connection, one more for a passive listener); a user name
// or urgent line without its terminating zero; an address longer than its
// storage; a state that does not survive another encode and decode.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "privsep/handover.h"

namespace {

using namespace wharfd::privsep;
using wharfd::fuzz::invariant_failed;

bool same(const HandedOverState& a, const HandedOverState& b) {
  return a.idle_timeout == b.idle_timeout && a.login_failures == b.login_failures &&
         a.transfer_type == b.transfer_type && a.transfer_form == b.transfer_form &&
         a.use_default_port == b.use_default_port && a.syntax_error_count == b.syntax_error_count &&
         a.passive == b.passive && a.data_dest.length == b.data_dest.length &&
         a.passive_addr.length == b.passive_addr.length && std::strcmp(a.user, b.user) == 0 &&
         std::strcmp(a.urgent_line, b.urgent_line) == 0 && a.rename_from == b.rename_from &&
         a.lines_urgent == b.lines_urgent && a.control_secure == b.control_secure &&
         a.buffer_size_set == b.buffer_size_set && a.data_private == b.data_private &&
         a.tls_sessions == b.tls_sessions && a.unread == b.unread;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size - 1 > message_size_limit) return 0;
  const size_t descriptors = data[0] % 4;  // descriptor_limit
  Message m = Message::from_bytes(std::vector<uint8_t>(data + 1, data + size));
  HandedOverState state;
  if (!decode(m, descriptors, state)) return 0;
  if (descriptors != (state.passive ? 2u : 1u)) invariant_failed("descriptors that do not match the state");
  if (std::memchr(state.user, '\0', sizeof state.user) == nullptr ||
      std::memchr(state.urgent_line, '\0', sizeof state.urgent_line) == nullptr)
    invariant_failed("a text field without its end");
  if (state.data_dest.length > sizeof state.data_dest.storage ||
      state.passive_addr.length > sizeof state.passive_addr.storage)
    invariant_failed("an address longer than its storage");
  Message again = encode(state);
  HandedOverState redecoded;
  if (!decode(again, descriptors, redecoded) || !same(state, redecoded))
    invariant_failed("a state that does not survive its own encoding");
  return 0;
}
