// Replies to the client and the orderly end of the session. Every answer on
// the control connection goes through these operations; each final line is
// flushed at once and, in debug mode, echoed to the log.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace wharfd::server {

void send_reply(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
void send_reply_continued(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One continuation line per line of `text`, a trailing line feed giving an
// empty last line. Not flushed.
void send_reply_lines(int code, const std::string& text);
// "<message>: <strerror(errno)>."
void send_error_reply(int code, const char* message);
void send_not_implemented(const char* name);
// The file's lines as continuation lines; 0, or errno when it cannot be opened.
int send_text_file(const char* path, int code);
// The same in two steps, for a file read where the lines cannot be sent:
// its lines as send_text_file cuts them (none when it cannot be opened),
// and those lines sent as continuation lines.
std::optional<std::vector<std::string>> read_text_lines(const char* path);
void send_text_lines(const std::vector<std::string>& lines, int code);
[[noreturn]] void fatal_error(const char* text);
// Undoes the login and ends the process with `status` (-1 gives 255).
[[noreturn]] void end_session(int status);

// A copy of `text` (null gives ""); ends the session with 421 when memory
// is exhausted.
std::string copy_string(const char* text);
// The working directory with a trailing "/" for log lines (guest: without
// its leading "/").
const char* log_directory_prefix();

}  // namespace wharfd::server
