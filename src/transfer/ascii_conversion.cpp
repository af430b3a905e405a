// Block-wise ASCII conversions: the runs between line ends are copied with
// memcpy, found with memchr, so a large text file costs little more than a
// copy.
#include "transfer/ascii_conversion.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wharfd::transfer {

size_t encode_ascii(const char* data, size_t size, char* out) {
  char* start = out;
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: store them whole, then keep only what comes
  // before the first line feed among them. `out` has room for 2 * size, so
  // the full store never runs past it.
  const __m128i line_feed = _mm_set1_epi8('\n');
  while (i + 16 <= size) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, line_feed)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chunk);
    if (mask == 0) {
      out += 16;
      i += 16;
      continue;
    }
    unsigned before = static_cast<unsigned>(__builtin_ctz(mask));
    out += before;
    *out++ = '\r';
    *out++ = '\n';
    i += before + 1;
  }
#endif
  for (; i < size; i++) {
    if (data[i] == '\n') *out++ = '\r';
    *out++ = data[i];
  }
  return static_cast<size_t>(out - start);
}

namespace {

int count_linefeeds(const char* data, size_t size) {
  int count = 0;
  const char* end = data + size;
  while ((data = static_cast<const char*>(std::memchr(data, '\n', static_cast<size_t>(end - data))))) {
    count++;
    data++;
  }
  return count;
}

}  // namespace

size_t AsciiReceiver::decode(const char* data, size_t size, char* out, int64_t& counted) {
  const char* end = data + size;
  char* start = out;
  while (data < end) {
    if (pending_cr_) {
      // The character after a CR is taken with it and not counted.
      char c = *data++;
      if (c == '\n') {
        *out++ = '\n';
        pending_cr_ = false;
        continue;
      }
      *out++ = '\r';
      if (c == '\r') continue;  // the new CR waits for its own successor
      pending_cr_ = false;
      if (c != '\0') *out++ = c;
      continue;
    }
    const char* cr = static_cast<const char*>(std::memchr(data, '\r', static_cast<size_t>(end - data)));
    const char* run_end = cr ? cr : end;
    size_t run = static_cast<size_t>(run_end - data);
    bare_linefeeds_ += count_linefeeds(data, run);
    std::memcpy(out, data, run);
    out += run;
    counted += static_cast<int64_t>(run);
    data = run_end;
    if (cr) {
      counted++;
      pending_cr_ = true;
      data++;
    }
  }
  return static_cast<size_t>(out - start);
}

size_t AsciiReceiver::finish(char* out) {
  if (!pending_cr_) return 0;
  pending_cr_ = false;
  *out = '\r';
  return 1;
}

size_t AsciiRestartCounter::consume(const char* data, size_t size) {
  size_t used = 0;
  while (used < size && count_ < offset_) count_ += data[used++] == '\n' ? 2 : 1;
  return used;
}

int64_t AsciiRestartCounter::consume_plain(int64_t size) {
  int64_t used = std::min(size, offset_ - count_);
  if (used < 0) used = 0;
  count_ += used;
  return used;
}

}  // namespace wharfd::transfer
