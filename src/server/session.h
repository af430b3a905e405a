// The state of the one session this process serves. Every subsystem reads
// and writes its own fields of `session`; see each field's comment for the
// owner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <security/pam_appl.h>
#include <sys/types.h>

#include "server/settings.h"

namespace wharfd::server {

// A socket address with room for any family (128 bytes) and its length.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

// The account record of the login in progress or completed (auth).
struct Credentials {
  std::string name;
  std::string start_dir;
  std::string home_dir;
  std::string shell;
  std::string remote_host;    // survives reset
  std::string password_hash;  // wiped before release
  const char* pending_password = nullptr;  // not owned; only during a PAM step
  std::optional<std::string> message;
  std::string anonymous_ident;  // the password of an anonymous login, for the transfer log
  uid_t uid = 0;
  gid_t gid = 0;
  bool guest = false;
  bool change_root = false;
  bool logged_in = false;
  bool denied = false;
  unsigned expired = 0;  // bit 1: account expired; bit 2: password expired
  AuthMethod auth_method = AuthMethod::default_method;  // survives reset
};

inline constexpr int transfer_type_ascii = 1;
inline constexpr int transfer_type_ebcdic = 2;
inline constexpr int transfer_type_image = 3;
inline constexpr int transfer_type_local = 4;

struct Session {
  // start-up (server)
  SocketAddress peer_addr;
  SocketAddress local_addr;
  std::string remote_host;
  std::optional<std::string> host_name;
  // The name shown to the client: "localhost" when it could not be found.
  const char* host_name_text() const { return host_name ? host_name->c_str() : "localhost"; }

  // signals and idle timer (server), SITE IDLE (filecmd)
  int idle_timeout = 900;

  // login (auth)
  Credentials credentials;
  bool awaiting_password = false;
  int login_failures = 0;
  char user[10] = {};
  char login_line[20] = {};
  pam_handle_t* pam_handle = nullptr;

  // transfer parameters and command bookkeeping (command)
  int transfer_type = transfer_type_ascii;
  int transfer_form = 1;
  int64_t restart_offset = 0;
  std::optional<std::string> rename_from;

  // the data channel (transfer)
  SocketAddress data_dest;
  bool use_default_port = true;
  int passive_socket = -1;
  SocketAddress passive_addr;
  int data_socket = -1;

  // the transfer in progress (transfer)
  volatile int transfer_in_progress = 0;
  volatile int64_t bytes_transferred = 0;
  int64_t expected_size = -1;
  char urgent_line[8] = {};

  bool logged_in() const { return credentials.logged_in; }
  bool guest() const { return credentials.guest; }
};

extern Session session;

}  // namespace wharfd::server
