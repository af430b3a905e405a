// The transfer log (--xferlog): one line per file transfer in the xferlog
// format that log analysers read, for completed and failed transfers:
//
//   current-time transfer-time remote-host file-size filename transfer-type
//   special-action-flag direction access-mode username service-name
//   authentication-method authenticated-user-id completion-status
//
//   Fri Dec 25 21:35:51 2026 1 192.0.2.7 1234 /pub/a.txt b _ o a guest@ ftp 0 * c
//
// Fields are separated by one blank, so a blank, a control character or a
// backslash inside the file name or user name is written as a backslash and
// three octal digits ("\040" for a blank): the line keeps its fields and the
// name can be read back exactly.
//
// Start-up opens the file (before any privilege is dropped or root changed)
// and hands the descriptor over with `use_transfer_log`; every session
// process writes through it with O_APPEND, one write per line.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace wharfd::transfer {

// The fields that vary from line to line.
struct TransferLogFields {
  time_t end_time = 0;     // written in ctime form
  int64_t seconds = 0;     // the transfer's duration
  std::string remote_host;  // numeric address
  int64_t bytes = 0;
  std::string file_name;
  bool ascii = false;
  bool incoming = false;
  char access_mode = 'r';  // a: anonymous, g: change-root, r: real
  std::string user_name;   // the ident given for anonymous logins
  bool complete = false;
};

// `text` with blanks, control characters, DEL and backslashes escaped.
std::string escape_log_field(const std::string& text);

// The whole line, newline included.
std::string format_transfer_log_line(const TransferLogFields& fields);

// The descriptor of the open transfer log; -1 (the default) logs nothing.
void use_transfer_log(int fd);

// Times one file transfer from the moment its data connection is open and
// writes its line at `finish`.
class TransferLogLine {
 public:
  TransferLogLine(const std::string& path, bool incoming);
  void finish(bool complete);

 private:
  std::string path_;
  bool incoming_;
  timespec start_{};
};

}  // namespace wharfd::transfer
