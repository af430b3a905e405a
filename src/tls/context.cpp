// Loading certificate and key into the process's SSL_CTX.
#include "tls/context.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <unistd.h>

#include "tls/resumable_sessions.h"

namespace wharfd::tls {

namespace {

struct ContextFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
std::unique_ptr<SSL_CTX, ContextFree> loaded_context;

// OpenSSL names a missing file "system library"; say what the system said.
std::optional<std::string> unreadable(const std::string& what, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return what + " " + path + ": " + std::strerror(errno);
  ::close(fd);
  return std::nullopt;
}

// Splits an --tls-ciphers list into its TLS 1.2 part and its TLS 1.3 part
// (the TLS_* suite names).
void split_ciphers(const std::string& list, std::string& tls12, std::string& tls13) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    if (!item.empty()) {
      std::string& into = item.rfind("TLS_", 0) == 0 ? tls13 : tls12;
      if (!into.empty()) into += ':';
      into += item;
    }
    start = end + 1;
  }
}

}  // namespace

std::string last_tls_error() {
  unsigned long code = ERR_get_error();
  unsigned long next;
  // The first error is the cause; the rest only repeat where it surfaced.
  while ((next = ERR_get_error()) != 0) {
  }
  if (code == 0) return "unknown TLS error";
  const char* reason = ERR_reason_error_string(code);
  if (reason) return reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::optional<std::string> load_context(const TlsSettings& settings) {
  loaded_context.reset();
  ERR_clear_error();
  const std::string& key_file = settings.key_file.empty() ? settings.certificate_file : settings.key_file;
  if (auto error = unreadable("TLS certificate", settings.certificate_file)) return error;
  if (auto error = unreadable("TLS key", key_file)) return error;

  std::unique_ptr<SSL_CTX, ContextFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return "TLS context: " + last_tls_error();
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  // Renegotiation would let a client start a new handshake inside the relay
  // whenever it likes; nothing here needs it.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Tickets carry the whole session; a client that turns them off (curl
  // under TLS 1.2) resumes by id from the client session's own store.
  install_session_store(ctx.get());
  // A session stays resumable as long as a client session may well last
  // (OpenSSL's two hours would refuse the transfers of a long mirror run);
  // a week is what TLS 1.3 allows a ticket.
  (void)SSL_CTX_set_timeout(ctx.get(), 7 * 24 * 60 * 60);
  static const unsigned char session_context[] = "wharfd";
  SSL_CTX_set_session_id_context(ctx.get(), session_context, sizeof session_context - 1);

  std::string tls12;
  std::string tls13;
  split_ciphers(settings.ciphers, tls12, tls13);
  if (SSL_CTX_set_cipher_list(ctx.get(), tls12.empty() ? default_tls12_ciphers : tls12.c_str()) != 1)
    return "TLS ciphers " + settings.ciphers + ": " + last_tls_error();
  if (!tls13.empty() && SSL_CTX_set_ciphersuites(ctx.get(), tls13.c_str()) != 1)
    return "TLS ciphers " + settings.ciphers + ": " + last_tls_error();

  if (SSL_CTX_use_certificate_chain_file(ctx.get(), settings.certificate_file.c_str()) != 1)
    return "TLS certificate " + settings.certificate_file + ": " + last_tls_error();
  const std::string mismatch = "TLS key " + key_file + " does not match certificate " + settings.certificate_file;
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return mismatch;
    }
    return "TLS key " + key_file + ": " + last_tls_error();
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return mismatch + ": " + last_tls_error();
  loaded_context = std::move(ctx);
  return std::nullopt;
}

SSL_CTX* context() { return loaded_context.get(); }

bool renew_ticket_keys() {
  // Name (16 bytes), HMAC secret (32) and AES key (32), as OpenSSL takes them.
  unsigned char keys[80];
  if (!loaded_context || RAND_bytes(keys, sizeof keys) != 1) return false;
  bool set = SSL_CTX_set_tlsext_ticket_keys(loaded_context.get(), keys, sizeof keys) == 1;
  OPENSSL_cleanse(keys, sizeof keys);
  return set;
}

}  // namespace wharfd::tls
