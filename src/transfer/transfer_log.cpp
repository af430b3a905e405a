// The xferlog lines.
#include "transfer/transfer_log.h"

#include <arpa/inet.h>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <netdb.h>
#include <syslog.h>
#include <unistd.h>

#include "server/session.h"
#include "transfer/socket_address.h"

namespace wharfd::transfer {

namespace {

// While this is negative, `finish` returns before gathering any field.
int log_fd = -1;

// The address the client is known by; an IPv4-mapped peer by its IPv4
// address, as analysers group hosts by it.
std::string numeric_peer() {
  server::SocketAddress peer = server::session.peer_addr;
  if (auto v4 = mapped_ipv4(peer)) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &*v4, text, sizeof text);
    return text;
  }
  char host[NI_MAXHOST] = "";
  // The "?" keeps the host field from being empty, which would shift the fields after it.
  if (getnameinfo(peer.get(), peer.length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
  return host;
}

// The name as the session's file system shows it, made absolute.
std::string absolute_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  // With a null buffer getcwd allocates the result itself, hence the free below; if it fails, the
  // path is logged as given.
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) return path;
  std::string full = cwd;
  std::free(cwd);
  // The root already ends in a slash: "/" gives "/a.txt", while "/pub" needs one added for
  // "/pub/a.txt".
  if (full != "/") full += '/';
  return full + path;
}

// Rounded to whole seconds, and never 0: analysers divide the size by it.
int64_t whole_seconds(const timespec& start, const timespec& end) {
  // The nanosecond difference may be negative and still sums correctly: 1.9 s to 3.1 s is 2 s -
  // 0.8 s = 1.2 s, logged as 1. A span of 2.5 s gives 3, and 0.3 s rounds to 0 and is raised to 1.
  int64_t nanoseconds = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
  int64_t seconds = (nanoseconds + 500000000LL) / 1000000000LL;
  return seconds > 0 ? seconds : 1;
}

}  // namespace

std::string escape_log_field(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, are not negative and pass through
  // unescaped.
  for (unsigned char c : text) {
    // Escaping the backslash too keeps names distinct: a literal "\040" in a name becomes
    // "\134040", not a blank's code.
    if (c <= ' ' || c == 0x7f || c == '\\') {
      char code[5];
      std::snprintf(code, sizeof code, "\\%03o", c);
      escaped += code;
    } else {
      escaped += static_cast<char>(c);
    }
  }
  return escaped;
}

std::string format_transfer_log_line(const TransferLogFields& f) {
  char when[32] = "";
  struct tm local;
  if (localtime_r(&f.end_time, &local) == nullptr || strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &local) == 0)
    std::snprintf(when, sizeof when, "%s", "Thu Jan  1 00:00:00 1970");
  // An empty name would leave two blanks in a row and lose a field, so "*" stands in.
  std::string user = f.user_name.empty() ? "*" : escape_log_field(f.user_name);
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, " %" PRId64 " ", f.seconds);
  std::string line = std::string(when) + numbers + f.remote_host;
  std::snprintf(numbers, sizeof numbers, " %" PRId64 " ", f.bytes);
  line += numbers + escape_log_field(f.file_name);
  line += f.ascii ? " a _ " : " b _ ";
  line += f.incoming ? 'i' : 'o';
  line += ' ';
  line += f.access_mode;
  line += ' ' + user + " ftp 0 * ";
  // This 'i' means incomplete; the 'i' in the direction field above means incoming.
  line += f.complete ? 'c' : 'i';
  line += '\n';
  return line;
}

void use_transfer_log(int fd) { log_fd = fd; }

TransferLogLine::TransferLogLine(const std::string& path, bool incoming) : path_(path), incoming_(incoming) {
  ::clock_gettime(CLOCK_MONOTONIC, &start_);
}

// Reads the byte count, type, login and working directory at the time of the call, so it must run
// before the session changes them.
void TransferLogLine::finish(bool complete) {
  if (log_fd < 0) return;
  const server::Session& session = server::session;
  const server::Credentials& credentials = session.credentials;
  timespec end{};
  ::clock_gettime(CLOCK_MONOTONIC, &end);
  TransferLogFields fields;
  // The line's date needs the wall clock; the duration uses the monotonic one, which clock changes
  // do not disturb.
  fields.end_time = ::time(nullptr);
  fields.seconds = whole_seconds(start_, end);
  fields.remote_host = numeric_peer();
  // `store_file` sets the count to -1 before the transfer; that is logged as 0.
  fields.bytes = session.bytes_transferred > 0 ? static_cast<int64_t>(session.bytes_transferred) : 0;
  fields.file_name = absolute_path(path_);
  fields.ascii = session.transfer_type == server::transfer_type_ascii;
  fields.incoming = incoming_;
  // Guest is tested first, so a guest login with a changed root is logged as 'a', not 'g'.
  fields.access_mode = credentials.guest ? 'a' : credentials.change_root ? 'g' : 'r';
  fields.user_name = credentials.guest ? credentials.anonymous_ident : credentials.name;
  fields.complete = complete;
  std::string line = format_transfer_log_line(fields);
  // One write: O_APPEND keeps the lines of concurrent sessions whole.
  if (::write(log_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    syslog(LOG_ERR, "transfer log: %m");
}

}  // namespace wharfd::transfer
