// Fuzz target: the ASCII line-end conversions of transfers. The input is
// a data stream and a way of cutting it into blocks (as reads from the data
// connection would). For the receiving side, what is stored, the byte count
// and the bare line feed count must equal those of a byte-at-a-time model
// of the receive rules, however the stream is cut; for the sending side,
// every LF gains a CR; the restart counter must stop where the model of the
// client's count says.
//
// Input: byte 0 and 1 seed the block sizes, then the stream.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "transfer/ascii_conversion.h"

namespace {

using wharfd::fuzz::invariant_failed;

struct Received {
  std::string stored;
  int64_t counted = 0;
  int bare_linefeeds = 0;
};

// The receive rules, one character at a time: every character of the outer
// loop counts one; LF alone is a bare line feed; after a CR the next
// character is read without counting: LF gives LF alone; otherwise CR is
// written, then NUL or the end is dropped, another CR is handled again as
// a CR, anything else is written.
Received model_receive(const std::string& in) {
  Received r;
  size_t i = 0;
  while (i < in.size()) {
    char c = in[i++];
    r.counted++;
    if (c == '\n') {
      r.bare_linefeeds++;
      r.stored += c;
    } else if (c == '\r') {
      for (;;) {
        if (i == in.size()) {
          r.stored += '\r';
          break;
        }
        char next = in[i++];
        if (next == '\n') {
          r.stored += '\n';
          break;
        }
        r.stored += '\r';
        if (next == '\0') break;
        if (next == '\r') continue;
        r.stored += next;
        break;
      }
    } else {
      r.stored += c;
    }
  }
  return r;
}

// Block lengths from a small generator, so that cuts fall everywhere
// (between CR and LF, after a trailing CR, ...).
std::vector<size_t> block_lengths(uint8_t a, uint8_t b, size_t total) {
  std::vector<size_t> lengths;
  uint32_t state = a * 256u + b + 1;
  size_t used = 0;
  while (used < total) {
    state = state * 1103515245u + 12345u;
    size_t length = (state >> 16) % (a % 16 + 1) + 1;
    if (b & 1) length = (state >> 16) % 3 + 1;  // very short blocks
    length = std::min(length, total - used);
    lengths.push_back(length);
    used += length;
  }
  return lengths;
}

void check_receive(const std::string& stream, const std::vector<size_t>& lengths) {
  wharfd::transfer::AsciiReceiver receiver;
  Received got;
  size_t offset = 0;
  for (size_t length : lengths) {
    // Exactly the room the interface promises: size + 1 bytes.
    std::vector<char> out(length + 1);
    size_t n = receiver.decode(stream.data() + offset, length, out.data(), got.counted);
    if (n > length + 1) invariant_failed("decode wrote more than size + 1 bytes");
    got.stored.append(out.data(), n);
    offset += length;
  }
  char last[1];
  size_t n = receiver.finish(last);
  if (n > 1) invariant_failed("finish wrote more than 1 byte");
  got.stored.append(last, n);
  got.bare_linefeeds = receiver.bare_linefeeds();
  Received want = model_receive(stream);
  if (got.stored != want.stored) invariant_failed("stored data differs from the receive rules");
  if (got.counted != want.counted) invariant_failed("byte count differs from the receive rules");
  if (got.bare_linefeeds != want.bare_linefeeds) invariant_failed("bare line feed count differs");
}

void check_send(const std::string& stream, const std::vector<size_t>& lengths) {
  std::string want;
  for (char c : stream) {
    if (c == '\n') want += '\r';
    want += c;
  }
  std::string got;
  size_t offset = 0;
  for (size_t length : lengths) {
    std::vector<char> out(2 * length);
    size_t n = wharfd::transfer::encode_ascii(stream.data() + offset, length, out.data());
    if (n > 2 * length) invariant_failed("encode wrote more than 2 * size bytes");
    got.append(out.data(), n);
    offset += length;
  }
  if (got != want) invariant_failed("sent data differs from LF to CR LF");
}

// The client counts LF as two characters; the first character sent after a
// restart is the one after the count reaches or passes the offset.
void check_restart(const std::string& stream, const std::vector<size_t>& lengths, int64_t offset) {
  size_t want = 0;
  int64_t count = 0;
  while (want < stream.size() && count < offset) count += stream[want++] == '\n' ? 2 : 1;
  wharfd::transfer::AsciiRestartCounter counter(offset);
  size_t got = 0;
  size_t position = 0;
  for (size_t length : lengths) {
    if (counter.reached()) break;
    size_t used = counter.consume(stream.data() + position, length);
    if (used > length) invariant_failed("restart counter consumed more than it was given");
    got += used;
    position += length;
  }
  if (got != want) invariant_failed("restart position differs from the client's count");
  if (counter.reached() != (count >= offset)) invariant_failed("restart counter's reached() is wrong");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<size_t> lengths = block_lengths(data[0], data[1], stream.size());
  check_receive(stream, lengths);
  check_send(stream, lengths);
  check_restart(stream, lengths, (data[0] * 256 + data[1]) % (2 * stream.size() + 2));
  return 0;
}
