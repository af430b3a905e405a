// The control line reader.
#include "command/line_reader.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <strings.h>
#include <syslog.h>

#include "command/lexer.h"
#include "server/io.h"
#include "server/log_line.h"
#include "server/session.h"

namespace wharfd::command {

namespace {

using server::session;
using server::settings;

// The last line read carries a password; `password_continues`: it was cut
// at the limit, so the next piece from the stream is more of it.
bool carries_password = false;
bool password_continues = false;

// A bare "PASS" has nothing to hide (and is refused for its missing space).
bool hides_password(const char* line) {
  size_t word = password_word_length(line);
  return !session.guest() && word != 0 && std::strchr("\r\n", line[word]) == nullptr;
}

// A hidden line shows its command word and the space after it, if any:
// "PASS  ???" for the usual form.
void log_hidden_line(const char* line) {
  size_t shown = password_word_length(line);
  if (shown == 0) {
    // The rest of an over-long PASS line shows nothing of itself.
    server::log_line(LOG_DEBUG, "command: ???");
    return;
  }
  if (line[shown] == ' ') shown++;
  server::log_line(LOG_DEBUG, "command: %.*s ???", static_cast<int>(shown), line);
}

void log_stream_line(const char* line, size_t length) {
  if (carries_password) return log_hidden_line(line);
  while (length > 0 && (line[length - 1] == '\r' || line[length - 1] == '\n')) length--;
  server::log_line(LOG_DEBUG, "command: %.*s", static_cast<int>(length), line);
}

// A line is logged once, however many reads take it: the urgent reader
// takes seven characters at a time, and a line streamed without an end
// would otherwise cost a record per read. Its pieces gather here until it
// ends (with its line feed or the stream) or fills a command line, which
// then stands for all of it, as an over-long command line's record does;
// the rest up to its line feed is not logged.
constexpr size_t logged_line_limit = command_buffer_size - 1;
std::string open_line;          // the current line's start, read so far
bool open_line_logged = false;  // its record is written; the rest is dropped

void forget_open_line() {
  open_line.clear();
  open_line_logged = false;
}

void log_open_line() {
  if (!open_line.empty() && !open_line_logged) log_stream_line(open_line.data(), open_line.size());
  open_line_logged = true;
}

// `piece`, which a read cut at `limit` characters, continues the open line.
void log_stream_piece(const char* piece, size_t length, size_t limit) {
  if (!settings.debug) return;
  const bool line_ends = length < limit || (length > 0 && piece[length - 1] == '\n');
  if (!open_line_logged) {
    open_line.append(piece, std::min(length, logged_line_limit - open_line.size()));
    if (line_ends || open_line.size() == logged_line_limit) log_open_line();
  }
  if (line_ends) forget_open_line();
}

void log_urgent_line(const char* line) {
  if (!settings.debug) return;
  if (hides_password(line)) return log_hidden_line(line);
  server::log_line(LOG_DEBUG, "command: %s", line);
}

void answer_negotiation(unsigned char answer, int option) {
  server::control_printf("%c%c%c", telnet_iac, answer, option & 0xff);
  server::control_flush();
}

}  // namespace

char* read_control_line(char* buffer, size_t limit) {
  size_t stored = 0;
  if (session.urgent_line[0] != '\0' && limit >= 2) {
    char kept[sizeof session.urgent_line];
    std::memcpy(kept, session.urgent_line, sizeof kept);
    kept[sizeof kept - 1] = '\0';
    session.urgent_line[0] = '\0';
    // The kept line starts the line this read returns, which is logged
    // whole: what the log gathered of it while it was read urgently goes.
    forget_open_line();
    for (size_t i = 0; kept[i] != '\0' && stored < limit - 1; i++) {
      buffer[stored++] = kept[i];
      if (kept[i] == '\n') {
        buffer[stored] = '\0';
        carries_password = hides_password(buffer);
        password_continues = false;
        log_urgent_line(buffer);
        return buffer;
      }
    }
  }
  while (stored < limit) {
    int c = server::control_getc();
    if (c < 0) {
      if (stored == 0) {
        log_open_line();  // what the end of the stream cut short
        forget_open_line();
        return nullptr;
      }
      break;
    }
    if (c == telnet_iac) {
      int command = server::control_getc();
      if (command < 0) {
        c = telnet_iac;  // stored as data; the next read meets the end
      } else if (command == telnet_iac) {
        c = telnet_iac;
      } else if (command == telnet_will || command == telnet_wont) {
        answer_negotiation(telnet_dont, server::control_getc());
        continue;
      } else if (command == telnet_do || command == telnet_dont) {
        answer_negotiation(telnet_wont, server::control_getc());
        continue;
      } else {
        continue;
      }
    }
    buffer[stored++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[stored] = '\0';
  carries_password = !session.guest() && (password_continues || hides_password(buffer));
  password_continues = carries_password && (stored == 0 || buffer[stored - 1] != '\n');
  log_stream_piece(buffer, stored, limit);
  return buffer;
}

void skip_rest_of_line() {
  password_continues = false;
  forget_open_line();  // logged already, cut at the limit
  for (;;) {
    int c = server::control_getc();
    if (c < 0 || c == '\n') return;
    if (c != telnet_iac) continue;
    int command = server::control_getc();
    if (command < 0) return;
    if (command == telnet_will || command == telnet_wont)
      answer_negotiation(telnet_dont, server::control_getc());
    else if (command == telnet_do || command == telnet_dont)
      answer_negotiation(telnet_wont, server::control_getc());
  }
}

bool line_carries_password() { return carries_password; }

size_t password_word_length(const char* line) {
  size_t blanks = std::strspn(line, " \t");
  return strncasecmp(line + blanks, "pass", 4) == 0 ? blanks + 4 : 0;
}

}  // namespace wharfd::command
