/*
 * Pairs of writers and readers for message fields, where each reader must take exactly what its
 * writer put, in the same order.
 */
#include "privsep/message_fields.h"

namespace wharfd::privsep {

void put_optional(Message& m, const std::optional<std::string>& text) {
  m.put_number(text ? 1 : 0);
  m.put_text(text.value_or(""));
}

std::optional<std::string> take_optional(Message& m) {
  const bool present = m.take_number() != 0;
  // Taken even when absent, since the writer always puts a text and the next field follows it.
  std::string text = m.take_text();
  if (!present) return std::nullopt;
  return text;
}

void put_address(Message& m, const server::SocketAddress& address) {
  m.put_bytes(&address.storage, sizeof address.storage);
  m.put_number(address.length);
}

void take_address(Message& m, server::SocketAddress& address) {
  m.take_bytes(&address.storage, sizeof address.storage);
  int64_t length = m.take_number();
  // Checked before narrowing: 4294967312 would otherwise become a plausible 16.
  address.length = length >= 0 && length <= static_cast<int64_t>(sizeof address.storage)
                       ? static_cast<socklen_t>(length)
                       : 0;
}

}  // namespace wharfd::privsep
