// The system log's opening and escaped log lines.
#include "server/log_line.h"

#include <cstdarg>
#include <cstdio>
#include <syslog.h>

namespace wharfd::server {

namespace {

// What the process opened the log with, to open it again with LOG_PERROR.
const char* log_ident = nullptr;
int log_options = 0;
bool copied_to_stderr = false;

}  // namespace

void open_log(const char* ident, int options) {
  log_ident = ident;
  log_options = options;
  // A copy asked for before the log is opened is remembered by the flag, which adds LOG_PERROR
  // here.
  openlog(ident, copied_to_stderr ? options | LOG_PERROR : options, LOG_FTP);
}

void copy_log_to_stderr() {
  copied_to_stderr = true;
  // The log socket stays open: openlog only changes the options.
  openlog(log_ident, log_options | LOG_PERROR, LOG_FTP);
}

bool log_copied_to_stderr() { return copied_to_stderr; }

std::string escaped_for_log(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Unsigned, so that bytes above 127 don't turn negative and pass for control characters where
    // char is signed.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7f) {
      // Two hex digits each time, high half first: ESC (0x1b) gives 1 and 11, written \x1b.
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

void log_line(int priority, const char* format, ...) {
  char small[1024];
  va_list args;
  va_start(args, format);
  va_list copy;
  // Formatting uses up an argument list, so the first try gets a copy and `args` stays whole for a
  // second.
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string text;
  // n leaves out the closing zero: 1023 characters fit, 1024 take the second pass.
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
  }
  va_end(args);
  // After a formatting error the text is empty.
  syslog(priority, "%s", escaped_for_log(text).c_str());
}

}  // namespace wharfd::server
