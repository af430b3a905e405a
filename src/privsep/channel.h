// Messages between the monitor and the serving processes: one message per
// datagram of a SOCK_SEQPACKET socket pair, so a message arrives whole or is
// seen to be cut (MSG_TRUNC). A message is its type followed by fields
// (numbers and counted texts); a reader that runs past the end marks the
// message as malformed instead of reading on. Descriptors travel beside a
// message as SCM_RIGHTS.
//
//   Message m(MessageType::user);
//   m.put_text(name);
//   send_message(fd, m);
//   ...
//   Received r = receive_message(fd);
//   std::string name = r.message.take_text();
//   if (!r.message.well_formed()) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wharfd::privsep {

// The largest message either side accepts; anything longer is malformed.
inline constexpr size_t message_size_limit = 4096;
// Descriptors that may ride on one message.
inline constexpr size_t descriptor_limit = 4;

enum class MessageType : uint8_t {
  user = 1,          // serving -> monitor: account policy for a name
  pass = 2,          // serving -> monitor: password check
  log_in = 3,        // serving -> monitor: set the checked account up
  greet = 4,         // monitor -> pre-login process: the connection is yours alone
  go = 5,            // monitor -> waiting login process: the identity to take
  connection = 6,    // spare's monitor -> its pre-login process: the connection and what is known of it
  greeting_line = 7, // spare's monitor -> its pre-login process: one line of /etc/nologin or /etc/ftpwelcome
  user_verdict = 11,
  pass_verdict = 12,
  login_outcome = 13,
  setup_report = 21,  // new serving process -> monitor: identity taken or not
  handover = 31,      // old serving process -> new: the session's state
};

class Message {
 public:
  Message() = default;
  explicit Message(MessageType type) { bytes_.push_back(static_cast<uint8_t>(type)); }
  static Message from_bytes(std::vector<uint8_t> bytes);

  MessageType type() const { return bytes_.empty() ? MessageType{0} : MessageType{bytes_[0]}; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

  void put_number(int64_t value);
  void put_text(const std::string& text);
  void put_bytes(const void* data, size_t size);

  int64_t take_number();
  std::string take_text();
  // Exactly `size` bytes, or marks the message malformed.
  void take_bytes(void* data, size_t size);
  // Overwrites the bytes (a password's message, before its memory is freed).
  void wipe();
  // False once a take ran past the end; at_end: every byte was taken.
  bool well_formed() const { return well_formed_; }
  bool at_end() const { return position_ == bytes_.size(); }

 private:
  bool take(void* data, size_t size);

  std::vector<uint8_t> bytes_;
  size_t position_ = 1;
  bool well_formed_ = true;
};

struct Received {
  enum class Status { ok, end_of_stream, oversize, error };
  Status status = Status::error;
  Message message;
  std::vector<int> descriptors;  // owned by the receiver
};

// False on failure (errno set). Retries EINTR.
bool send_message(int fd, const Message& message, const std::vector<int>& descriptors = {});
// Blocks until a message arrives (EINTR retried only when `keep_waiting`
// says so; otherwise an interrupted wait returns status error, errno EINTR).
Received receive_message(int fd, bool (*keep_waiting)() = nullptr);

// A SOCK_SEQPACKET pair, close-on-exec; false on failure.
bool make_channel(int ends[2]);

}  // namespace wharfd::privsep
