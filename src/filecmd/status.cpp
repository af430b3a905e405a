// STAT outside a transfer: the session report, and a file's listing sent
// over the control connection. Lines without a code go straight to the
// control connection's buffer: the report's are flushed by its final reply,
// a listing's block by block, so that a client that stops reading ends the
// session instead of holding it.
#include "filecmd/status.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <string>

#include "command/grammar.h"
#include "listing/command_pipe.h"
#include "ls/lister.h"
#include "server/io.h"
#include "server/replies.h"
#include "server/session.h"
#include "server/settings.h"

namespace wharfd::filecmd {

using server::control_printf;
using server::send_reply;
using server::send_reply_continued;
using server::session;
using server::settings;
using server::SocketAddress;

namespace {

constexpr size_t file_status_command_size = 2048;
constexpr size_t listing_block_size = 64 * 1024;

// The address part of the data connection line. An IPv4 address (also one
// mapped into IPv6) shows its four bytes and the port's two; any other IPv6
// address has no room in that form and shows its numeric text in place of
// the four bytes.
void write_address_numbers(const SocketAddress& address) {
  const unsigned char* bytes = nullptr;
  unsigned port = 0;
  if (address.family() == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(address.get());
    bytes = reinterpret_cast<const unsigned char*>(&v4->sin_addr);
    port = ntohs(v4->sin_port);
  } else if (address.family() == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(address.get());
    port = ntohs(v6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      bytes = v6->sin6_addr.s6_addr + 12;
    } else {
      char text[INET6_ADDRSTRLEN] = "";
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      control_printf(" (%s,%u,%u)\r\n", text, port >> 8, port & 0xff);
      return;
    }
  } else {
    static const unsigned char none[4] = {0, 0, 0, 0};
    bytes = none;
  }
  control_printf(" (%d,%d,%d,%d,%u,%u)\r\n", bytes[0], bytes[1], bytes[2], bytes[3], port >> 8, port & 0xff);
}

void write_connection_line() {
  control_printf("     Connected to %s", session.remote_host.c_str());
  // Start-up kept the peer's name in Session.remote_host; the numeric form
  // is looked up anew for this line.
  char numeric_host[1025];
  numeric_host[0] = '\0';
  getnameinfo(session.peer_addr.get(), session.peer_addr.length, numeric_host, sizeof numeric_host, nullptr, 0,
              NI_NUMERICHOST);
  if (!std::isdigit(static_cast<unsigned char>(session.remote_host[0]))) control_printf(" (%s)", numeric_host);
  control_printf("\r\n");
}

void write_login_line() {
  if (session.logged_in() && session.guest())
    control_printf("     Logged in anonymously\r\n");
  else if (session.logged_in())
    control_printf("     Logged in as %s\r\n", session.credentials.name.c_str());
  else if (session.awaiting_password)
    control_printf("     Waiting for password\r\n");
  else
    control_printf("     Waiting for user name\r\n");
}

void write_parameter_line() {
  int type = session.transfer_type;
  control_printf("     TYPE: %s", command::transfer_type_names[type]);
  if (type == server::transfer_type_ascii || type == server::transfer_type_ebcdic)
    control_printf(", FORM: %s", command::transfer_form_names[session.transfer_form]);
  if (type == server::transfer_type_local) control_printf(" %d", 8);
  control_printf("; STRUcture: %s; transfer MODE: %s\r\n", "File", "Stream");
}

void write_data_connection_line() {
  if (session.data_socket != -1) {
    control_printf("     Data connection open\r\n");
  } else if (session.passive_socket != -1) {
    control_printf("     in Passive mode");
    write_address_numbers(session.passive_addr);
  } else if (session.use_default_port) {
    control_printf("     No data connection\r\n");
  } else {
    control_printf("     PORT");
    write_address_numbers(session.data_dest);
  }
}

// The listing with every line feed preceded by a carriage return.
void append_with_line_ends(std::string& out, const char* data, size_t size) {
  const char* end = data + size;
  while (data < end) {
    const char* line_feed = static_cast<const char*>(std::memchr(data, '\n', static_cast<size_t>(end - data)));
    if (!line_feed) {
      out.append(data, end);
      return;
    }
    out.append(data, line_feed);
    out += "\r\n";
    data = line_feed + 1;
  }
}

}  // namespace

void report_server_status() {
  send_reply_continued(211, "%s FTP server status:", session.host_name_text());
  if (!settings.hide_version)
    control_printf("     %s (%s) %s\r\n", server::program_name_text, server::package_name, server::package_version);
  write_connection_line();
  control_printf("     Session timeout is %d seconds\r\n", session.idle_timeout);
  write_login_line();
  write_parameter_line();
  write_data_connection_line();
  send_reply(211, "End of status");
}

void report_file_status(const char* path) {
  char line[file_status_command_size];
  std::snprintf(line, sizeof line, "/bin/ls -lgA %s", path);
  errno = 0;
  // The pipe cuts its command into words; the reply names the line whole.
  std::string command_line = line;
  ls::names_in_reply_lines = true;  // for the child forked now
  int pipe = listing::command_pipe_open(line, "r");
  ls::names_in_reply_lines = false;
  if (pipe < 0) {
    if (errno != 0) send_reply(550, "%s: %s.", command_line.c_str(), std::strerror(errno));
    return;
  }
  send_reply_continued(211, "status of %s:", path);
  static char block[listing_block_size];
  std::string out;
  for (;;) {
    ssize_t n = server::read_some(pipe, block, sizeof block);
    if (n == 0) break;
    if (n < 0) {
      int error = errno;
      server::control_write(out.data(), out.size());
      send_reply(551, "%s: %s.", path, std::strerror(error));
      listing::command_pipe_close(pipe);
      return;
    }
    out.clear();
    append_with_line_ends(out, block, static_cast<size_t>(n));
    server::control_write(out.data(), out.size());
    if (!server::control_try_flush()) {
      // The client cannot take the listing: say so for the record (the reply
      // goes nowhere), stop the lister and end the session.
      int error = errno;
      send_reply(421, "%s: %s.", "control connection", std::strerror(error));
      listing::command_pipe_close(pipe);
      server::end_session(1);
    }
    out.clear();
  }
  listing::command_pipe_close(pipe);
  send_reply(211, "End of Status");
}

}  // namespace wharfd::filecmd
