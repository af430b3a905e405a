// Urgent commands during a transfer. The signal handler only records that
// urgent data arrived; this code runs from the deferred signal work inside
// whatever io.h call the copy loop was blocked in, reads the one short line
// that follows the Synch and answers it there. An ABOR leaves the loop by
// exception, which unwinds through the interrupted call.
#include "transfer/urgent.h"

#include <cinttypes>
#include <cstring>
#include <string>
#include <strings.h>

#include "command/lexer.h"
#include "command/line_reader.h"
#include "server/io.h"
#include "server/replies.h"
#include "server/session.h"

namespace wharfd::transfer {

using server::send_reply;
using server::session;

namespace {

constexpr size_t urgent_line_limit = sizeof session.urgent_line - 1;

// Lines that arrived as urgent data while `session.urgent_line` already
// held one, in arrival order; they go back to the command interpreter when
// the transfer ends, after the kept line.
std::string held_input;

// A client can keep a command unfinished and stream text after it; that
// text is its rest and must be read to find the urgent command behind it.
// Held input is bounded like a command line: past the line limit the
// unfinished command keeps one character more than the limit and then only
// its line feed, so the command interpreter later refuses it as an
// over-long line. Whole lines held beyond `held_input_limit` end the
// session.
constexpr size_t command_line_limit = command::command_buffer_size - 1;
constexpr size_t held_input_limit = 4 * command::command_buffer_size;

bool holds_line_end(const char* text) { return std::strchr(text, '\n') != nullptr; }

// True when what is kept so far is a command whose end has not arrived yet,
// so the next text on the connection is its rest and not a new command.
bool kept_command_unfinished(const char* kept) {
  if (kept[0] == '\0') return false;
  if (!held_input.empty()) return held_input.back() != '\n';
  return !holds_line_end(kept);
}

// Where the command still open starts in `held_input`: after its last line
// feed, or npos while it is the kept line's own rest.
size_t held_open_start = std::string::npos;

// Characters of the command that is still open.
size_t open_command_length(const char* kept) {
  if (held_open_start == std::string::npos) return std::strlen(kept) + held_input.size();
  return held_input.size() - held_open_start;
}

void append_held(const char* text, size_t length) {
  held_input.append(text, length);
  if (const void* feed = memrchr(text, '\n', length))
    held_open_start = held_input.size() - length + static_cast<size_t>(static_cast<const char*>(feed) - text) + 1;
}

[[noreturn]] void refuse_held_input() {
  send_reply(421, "Service not available, closing control connection.");
  server::end_session(1);
}

// Appends a piece of text that continues the open command.
void hold_continuation(const char* kept, const char* piece) {
  size_t open = open_command_length(kept);
  for (const char* p = piece; *p != '\0'; p++) {
    if (*p != '\n' && open > command_line_limit) continue;  // dropped, as an over-long line's rest is
    if (held_input.size() >= held_input_limit) refuse_held_input();
    append_held(p, 1);
    open = *p == '\n' ? 0 : open + 1;
  }
}

void hold_line(const char* line) {
  size_t length = std::strlen(line);
  if (held_input.size() + length > held_input_limit) refuse_held_input();
  append_held(line, length);
}

void report_progress() {
  if (session.expected_size == -1)
    send_reply(213, "Status: %" PRId64 " bytes transferred", static_cast<int64_t>(session.bytes_transferred));
  else
    send_reply(213, "Status: %" PRId64 " of %" PRId64 " bytes transferred",
               static_cast<int64_t>(session.bytes_transferred), session.expected_size);
}

// The line reader turned IAC IAC into one data byte; text handed back is
// read by it again.
std::string telnet_escaped(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    escaped += c;
    if (static_cast<unsigned char>(c) == command::telnet_iac) escaped += c;
  }
  return escaped;
}

}  // namespace

void handle_urgent_data() {
  if (session.transfer_in_progress == 0) return;

  // A line kept from earlier in this transfer stays as it is; the line
  // reader would hand it out first, so it is set aside while reading.
  char kept[sizeof session.urgent_line];
  std::memcpy(kept, session.urgent_line, sizeof kept);
  kept[sizeof kept - 1] = '\0';
  session.urgent_line[0] = '\0';
  auto restore_kept = [&kept] { std::memcpy(session.urgent_line, kept, sizeof kept); };

  char line[sizeof session.urgent_line];
  for (;;) {
    if (!command::read_control_line(line, urgent_line_limit)) {
      send_reply(221, "You could at least say goodbye.");
      server::end_session(0);
    }
    if (!kept_command_unfinished(kept)) break;
    hold_continuation(kept, line);  // the rest of the kept command; the urgent one follows
    // In-band lines come one by one: with no further complete line waiting,
    // no urgent command follows the rest just taken.
    if (server::control_lines_urgent() && !server::control_line_buffered()) {
      restore_kept();
      return;
    }
  }

  if (strcasecmp(line, "ABOR\r\n") == 0) {
    restore_kept();
    send_reply(426, "Transfer aborted. Data connection closed.");
    send_reply(226, "Abort successful");
    throw TransferAborted{};
  }
  if (strcasecmp(line, "STAT\r\n") == 0) {
    restore_kept();
    report_progress();
    return;
  }
  if (kept[0] == '\0') {
    std::memcpy(session.urgent_line, line, sizeof line);
    return;
  }
  restore_kept();
  hold_line(line);
}

TransferWindow::TransferWindow() { session.transfer_in_progress = session.transfer_in_progress + 1; }

TransferWindow::~TransferWindow() { close_transfer_window(); }

void close_transfer_window() {
  session.transfer_in_progress = 0;
  if (held_input.empty()) return;
  std::string text = telnet_escaped(held_input);
  held_input.clear();
  held_open_start = std::string::npos;
  server::control_unread(text.data(), text.size());
}

}  // namespace wharfd::transfer
