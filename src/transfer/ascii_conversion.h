// Line-end conversion of ASCII type, on whole blocks: LF to CR LF when
// sending, the receive rules for CR when storing, and the count a client
// keeps of an ASCII stream (for REST).
#pragma once

#include <cstddef>
#include <cstdint>

namespace wharfd::transfer {

// Writes `data` to `out` with every LF preceded by a CR; `out` must have
// room for 2 * size bytes. Returns the bytes written.
size_t encode_ascii(const char* data, size_t size, char* out);

// Stores an ASCII stream that arrives in blocks: CR LF becomes LF, CR NUL
// becomes CR, a CR before anything else is kept; LFs without a CR before
// them are counted.
class AsciiReceiver {
 public:
  // Converts one block into `out` (room for size + 1 bytes); returns the
  // bytes written. `counted` grows by the characters that count for the
  // byte total: a CR counts with whatever follows it as one.
  size_t decode(const char* data, size_t size, char* out, int64_t& counted);
  // End of the stream: a CR still waiting for its successor is stored.
  // Returns the bytes written to `out` (room for 1 byte).
  size_t finish(char* out);
  int bare_linefeeds() const { return bare_linefeeds_; }

 private:
  bool pending_cr_ = false;
  int bare_linefeeds_ = 0;
};

// Skips the part of a file that a client has already received in ASCII
// type, where every LF travelled as two characters.
class AsciiRestartCounter {
 public:
  explicit AsciiRestartCounter(int64_t offset) : offset_(offset) {}
  // Consumes characters of `data` until the count reaches the offset;
  // returns how many it consumed (the rest is to be sent).
  size_t consume(const char* data, size_t size);
  // Consumes up to `size` characters known to hold no LF (a file's hole);
  // returns how many.
  int64_t consume_plain(int64_t size);
  bool reached() const { return count_ >= offset_; }

 private:
  int64_t offset_;
  int64_t count_ = 0;
};

}  // namespace wharfd::transfer
