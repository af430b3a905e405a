// Reply lines on the control connection, their debug echo, administrator
// text files, and the end of the session.
#include "server/replies.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <syslog.h>
#include <unistd.h>

#include "server/io.h"
#include "server/log_line.h"
#include "server/session.h"
#include "server/session_hooks.h"

namespace wharfd::server {

namespace {

// Formats into the stack buffer first and uses the heap only when the result does not fit. The
// first pass works on a copy because vsnprintf uses up its va_list, and `args` must still be fresh
// for the second.
std::string format_text(const char* format, va_list args) {
  char small[512];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  // `n` leaves out the terminator: 511 characters still fit in `small`, 512 do not.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  // One byte more than the text for the terminator vsnprintf writes; the resize below drops it
  // again.
  std::string large(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(large.data(), large.size(), format, args);
  large.resize(static_cast<size_t>(n));
  return large;
}

// A reply line ends only where the server ends it: a CR inside its text
// (from a file name, say) goes out as CR NUL, as RFC 2640 asks, and an LF
// as a NUL byte; neither ends a line for any client.
std::string without_line_ends(const std::string& text) {
  // "a\rb\n" becomes the five bytes a, CR, NUL, b, NUL.
  std::string safe;
  safe.reserve(text.size());
  for (char c : text) {
    if (c == '\r') {
      safe += '\r';
      safe += '\0';
    } else if (c == '\n') {
      safe += '\0';
    } else {
      safe += c;
    }
  }
  return safe;
}

// `tail` follows the text as it is (the fatal-error line's own line feed).
void send_line(int code, const char* separator, const std::string& text, const char* tail = "") {
  std::string wire = without_line_ends(text);
  control_printf("%d%s", code, separator);
  // Written by length, because the text may now hold NUL bytes at which a %s would stop.
  control_write(wire.data(), wire.size());
  control_printf("%s\r\n", tail);
  control_flush();
  if (settings.debug) {
    syslog(LOG_DEBUG, "<--- %d%s", code, separator);
    // Logs the text as it was before the conversion; the wire form would be cut at its first NUL.
    log_line(LOG_DEBUG, "%s%s", text.c_str(), tail);
  }
}

}  // namespace

void send_reply(int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = format_text(format, args);
  va_end(args);
  send_line(code, " ", text);
}

// The code is followed by "-", which tells the client that more lines come, so the caller still
// owes a closing send_reply.
void send_reply_continued(int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = format_text(format, args);
  va_end(args);
  send_line(code, "- ", text);
}

// Cuts at each line feed and converts each piece separately, so the line feeds part lines instead
// of turning into NUL bytes. "a\nb" sends two lines, and empty text sends one empty line.
void send_reply_lines(int code, const std::string& text) {
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string raw = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string piece = without_line_ends(raw);
    control_printf("%d- ", code);
    control_write(piece.data(), piece.size());
    control_write("\r\n", 2);
    if (settings.debug) {
      syslog(LOG_DEBUG, "<--- %d- ", code);
      log_line(LOG_DEBUG, "%s", raw.c_str());
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// Reads errno as it stands on entry, so call it before anything else that could change errno.
void send_error_reply(int code, const char* message) {
  send_reply(code, "%s: %s.", message, strerror(errno));
}

void send_not_implemented(const char* name) { send_reply(502, "%s command not implemented.", name); }

std::optional<std::vector<std::string>> read_text_lines(const char* path) {
  FILE* file = std::fopen(path, "r");
  if (!file) return std::nullopt;
  std::vector<std::string> lines;
  char line[2048];
  // fgets takes at most 2047 characters at a time, so a longer line comes out as several entries.
  while (std::fgets(line, sizeof line, file)) {
    line[strcspn(line, "\n")] = '\0';
    lines.emplace_back(line);
  }
  std::fclose(file);
  return lines;
}

void send_text_lines(const std::vector<std::string>& lines, int code) {
  // The line goes through "%s" so that a percent sign in the file is not read as a conversion.
  for (const std::string& line : lines) send_reply_continued(code, "%s", line.c_str());
  control_flush();
}

int send_text_file(const char* path, int code) {
  // Cleared so that an old error is not returned for this file; ENOENT below keeps a failure from
  // looking like the 0 of success.
  errno = 0;
  std::optional<std::vector<std::string>> lines = read_text_lines(path);
  if (!lines) return errno ? errno : ENOENT;
  send_text_lines(*lines, code);
  return 0;
}

void fatal_error(const char* text) {
  send_reply(451, "Error in server: %s", text);
  send_reply(221, "Closing connection due to server error.");
  end_session(0);
}

// Replies have to be sent before this, since the control transport is finished first and the hook
// runs after it. _exit then skips atexit handlers and static destructors.
void end_session(int status) {
  session.transfer_in_progress = 0;
  finish_control_transport();
  run_end_of_session_hook();
  _exit(status & 0xff);
}

std::string copy_string(const char* text) {
  try {
    return std::string(text ? text : "");
  } catch (const std::bad_alloc&) {
    send_error_reply(421, "Local resource failure: malloc");
    end_session(1);
  }
}

// The result points into a static string, so it holds only until the next call. In "/pub" a guest
// gets "pub/" and others "/pub/"; in "/" a guest gets "".
const char* log_directory_prefix() {
  static std::string prefix;
  prefix.clear();
  char* cwd = getcwd(nullptr, 0);
  if (!cwd) return "";
  prefix = cwd;
  free(cwd);
  if (prefix != "/") prefix += "/";
  if (session.guest()) return prefix.c_str() + 1;
  return prefix.c_str();
}

}  // namespace wharfd::server
