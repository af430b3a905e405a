// A small store of SSL_SESSION references, oldest first, in place of
// OpenSSL's internal cache (whose entries cannot be listed for a hand-over).
#include "tls/resumable_sessions.h"

#include <cstring>
#include <deque>
#include <vector>

namespace wharfd::tls {

namespace {

// A client resumes the newest session it holds; a few older ones cover a
// client that keeps one per connection. A session by id is made only by a
// full handshake, so the store fills slowly.
constexpr size_t store_capacity = 16;

std::deque<SSL_SESSION*> stored;  // owned references

void keep(SSL_SESSION* kept) {
  stored.push_back(kept);
  if (stored.size() > store_capacity) {
    SSL_SESSION_free(stored.front());
    stored.pop_front();
  }
}

// The store holds copies, and hands out copies: OpenSSL marks the session
// of a connection that ends without close_notify as never to be resumed
// again, and an aborted transfer (or a control connection cut short) would
// otherwise take the stored session with it and have every later transfer
// refused. Sessions stay for the client session's life instead.
int on_new_session(SSL*, SSL_SESSION* made) {
  // TLS 1.3 resumes by ticket only: its sessions carry no id to look up.
  if (SSL_SESSION_get_protocol_version(made) >= TLS1_3_VERSION) return 0;
  if (SSL_SESSION* copy = SSL_SESSION_dup(made)) keep(copy);
  return 0;  // OpenSSL keeps its own reference
}

SSL_SESSION* on_lookup(SSL*, const unsigned char* id, int id_length, int* copy) {
  *copy = 0;  // the copy returned is OpenSSL's to free
  for (auto it = stored.rbegin(); it != stored.rend(); ++it) {
    unsigned int length = 0;
    const unsigned char* candidate = SSL_SESSION_get_id(*it, &length);
    if (static_cast<int>(length) == id_length && std::memcmp(candidate, id, length) == 0)
      return SSL_SESSION_dup(*it);
  }
  return nullptr;
}

std::vector<unsigned char> encoded(SSL_SESSION* kept) {
  int length = i2d_SSL_SESSION(kept, nullptr);
  if (length <= 0 || length > 0xffff) return {};
  std::vector<unsigned char> der(static_cast<size_t>(length));
  unsigned char* out = der.data();
  if (i2d_SSL_SESSION(kept, &out) != length) return {};
  return der;
}

}  // namespace

void install_session_store(SSL_CTX* ctx) {
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_sess_set_new_cb(ctx, on_new_session);
  SSL_CTX_sess_set_get_cb(ctx, on_lookup);
}

std::string sessions_for_handover(size_t budget) {
  // Newest first while they fit, then written oldest first.
  std::vector<std::vector<unsigned char>> chosen;
  size_t used = 0;
  for (auto it = stored.rbegin(); it != stored.rend(); ++it) {
    std::vector<unsigned char> der = encoded(*it);
    if (der.empty() || used + 2 + der.size() > budget) break;
    used += 2 + der.size();
    chosen.push_back(std::move(der));
  }
  std::string out;
  out.reserve(used);
  for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) {
    out += static_cast<char>(it->size() >> 8);
    out += static_cast<char>(it->size() & 0xff);
    out.append(reinterpret_cast<const char*>(it->data()), it->size());
  }
  // The encodings hold master secrets.
  for (auto& der : chosen) OPENSSL_cleanse(der.data(), der.size());
  return out;
}

void adopt_handed_over_sessions(const std::string& in) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
  size_t at = 0;
  while (at + 2 <= in.size()) {
    size_t length = static_cast<size_t>(bytes[at]) << 8 | bytes[at + 1];
    at += 2;
    if (length > in.size() - at) return;
    const unsigned char* der = bytes + at;
    SSL_SESSION* adopted = d2i_SSL_SESSION(nullptr, &der, static_cast<long>(length));
    if (!adopted) return;
    if (der != bytes + at + length || SSL_SESSION_get_protocol_version(adopted) >= TLS1_3_VERSION) {
      SSL_SESSION_free(adopted);
      return;
    }
    keep(adopted);
    at += length;
  }
}

size_t stored_session_count() { return stored.size(); }

void forget_stored_sessions() {
  for (SSL_SESSION* kept : stored) SSL_SESSION_free(kept);
  stored.clear();
}

}  // namespace wharfd::tls
