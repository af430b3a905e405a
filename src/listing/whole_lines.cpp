// A stdio cookie stream over descriptor 1 that passes on only complete
// lines, holding back the part after the last line feed until more comes.
#include "listing/whole_lines.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace wharfd::listing {

namespace {

// What glibc gives a pipe by default (its block size).
constexpr size_t stdout_buffer_size = 4096;

std::string held_back;

bool write_fully(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(1, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

ssize_t write_lines(void*, const char* data, size_t size) {
  const char* last_line_feed = static_cast<const char*>(memrchr(data, '\n', size));
  if (!last_line_feed) {
    held_back.append(data, size);
    return static_cast<ssize_t>(size);
  }
  size_t complete = static_cast<size_t>(last_line_feed - data) + 1;
  if (!held_back.empty()) {
    held_back.append(data, complete);
    if (!write_fully(held_back.data(), held_back.size())) return -1;
    held_back.clear();
  } else if (!write_fully(data, complete)) {
    return -1;
  }
  held_back.assign(data + complete, size - complete);
  return static_cast<ssize_t>(size);
}

void write_held_back() {
  std::fflush(stdout);
  if (!held_back.empty()) write_fully(held_back.data(), held_back.size());
  held_back.clear();
}

}  // namespace

void keep_listing_lines_whole() {
  cookie_io_functions_t functions{};
  functions.write = write_lines;
  FILE* stream = fopencookie(nullptr, "w", functions);
  if (!stream) return;  // plain stdout still works, only less tidily
  std::setvbuf(stream, nullptr, _IOFBF, stdout_buffer_size);
  stdout = stream;
  std::atexit(write_held_back);
}

}  // namespace wharfd::listing
