// Framed messages over SOCK_SEQPACKET with descriptors beside them.
#include "privsep/channel.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace wharfd::privsep {

// Builds, sends, receives and takes apart framed messages. A writer appends fields to a Message
// and hands it to send_message, which passes it to the kernel whole; receive_message turns one
// datagram into a Received, whose Message is read with the take calls. Fields carry no tags, so
// they must be taken in the order they were put. The first failed take clears well_formed_ and
// makes every later take fail too, so one check after the last take covers them all.
Message Message::from_bytes(std::vector<uint8_t> bytes) {
  Message message;
  message.bytes_ = std::move(bytes);
  message.well_formed_ = !message.bytes_.empty();
  return message;
}

void Message::put_bytes(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + size);
}

void Message::put_number(int64_t value) { put_bytes(&value, sizeof value); }

// The length goes first as an eight-byte number, so "bob" adds 8 + 3 = 11 bytes, and a text may
// itself contain zero bytes.
void Message::put_text(const std::string& text) {
  put_number(static_cast<int64_t>(text.size()));
  put_bytes(text.data(), text.size());
}

bool Message::take(void* data, size_t size) {
  // position_ starts at 1, past the type byte. With no bytes at all the subtraction wraps to a
  // huge value, and the last test catches that case.
  if (!well_formed_ || bytes_.size() - position_ < size || position_ > bytes_.size()) {
    well_formed_ = false;
    return false;
  }
  std::memcpy(data, bytes_.data() + position_, size);
  position_ += size;
  return true;
}

int64_t Message::take_number() {
  int64_t value = 0;
  return take(&value, sizeof value) ? value : 0;
}

std::string Message::take_text() {
  int64_t size = take_number();
  // The length is the sender's claim, so it is held against what is left before a string of that
  // size is made: with 2 bytes left, a length of 3 fails.
  if (!well_formed_ || size < 0 || static_cast<uint64_t>(size) > bytes_.size() - position_) {
    well_formed_ = false;
    return {};
  }
  std::string text(reinterpret_cast<const char*>(bytes_.data() + position_), static_cast<size_t>(size));
  position_ += static_cast<size_t>(size);
  return text;
}

void Message::take_bytes(void* data, size_t size) {
  if (!take(data, size)) std::memset(data, 0, size);
}

void Message::wipe() { explicit_bzero(bytes_.data(), bytes_.size()); }

bool send_message(int fd, const Message& message, const std::vector<int>& descriptors) {
  if (message.bytes().size() > message_size_limit || descriptors.size() > descriptor_limit) {
    errno = EMSGSIZE;
    return false;
  }
  iovec part{const_cast<uint8_t*>(message.bytes().data()), message.bytes().size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * descriptor_limit)] = {};
  if (!descriptors.empty()) {
    header.msg_control = control;
    header.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
    cmsghdr* item = CMSG_FIRSTHDR(&header);
    item->cmsg_level = SOL_SOCKET;
    item->cmsg_type = SCM_RIGHTS;
    // cmsg_len leaves out the trailing padding that CMSG_SPACE counts: for one descriptor on
    // 64-bit Linux, 20 bytes against 24.
    item->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    std::memcpy(CMSG_DATA(item), descriptors.data(), sizeof(int) * descriptors.size());
  }
  for (;;) {
    ssize_t n = sendmsg(fd, &header, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(message.bytes().size())) return true;
    if (n >= 0) {
      errno = EMSGSIZE;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

Received receive_message(int fd, bool (*keep_waiting)()) {
  Received received;
  // One byte more than the limit, so that a longer message is seen as cut.
  std::vector<uint8_t> buffer(message_size_limit + 1);
  iovec part{buffer.data(), buffer.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * descriptor_limit)] = {};
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t n;
  for (;;) {
    n = recvmsg(fd, &header, MSG_CMSG_CLOEXEC);
    if (n >= 0 || errno != EINTR || keep_waiting == nullptr || !keep_waiting()) break;
  }
  if (n < 0) return received;
  for (cmsghdr* item = CMSG_FIRSTHDR(&header); item != nullptr; item = CMSG_NXTHDR(&header, item)) {
    if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const auto* fds = reinterpret_cast<const int*>(CMSG_DATA(item));
    for (size_t i = 0; i < count; i++) received.descriptors.push_back(fds[i]);
  }
  if (n == 0) {
    received.status = Received::Status::end_of_stream;
    return received;
  }
  // A message of 4097 bytes just fills the buffer without MSG_TRUNC, so the length is tested as
  // well. MSG_CTRUNC means that descriptors were lost; those that did arrive are open in this
  // process and would leak if not closed here.
  if ((header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || static_cast<size_t>(n) > message_size_limit) {
    for (int d : received.descriptors) close(d);
    received.descriptors.clear();
    received.status = Received::Status::oversize;
    return received;
  }
  buffer.resize(static_cast<size_t>(n));
  received.message = Message::from_bytes(std::move(buffer));
  received.status = Received::Status::ok;
  return received;
}

bool make_channel(int ends[2]) { return socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0; }

}  // namespace wharfd::privsep
