// OpenSSL, loaded when the first TLS function is called rather than at
// start-up: a server without --tls-cert never maps libssl and libcrypto,
// which are most of an idle session's memory and make every fork and exit
// of a session dearer. Each function the TLS code uses is defined here and
// calls the library's own, found in the library loaded on first use. The
// monitor loads it at start-up when TLS is configured (it reads the
// certificate then), so every serving process inherits it.
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <syslog.h>

namespace {

// The local static runs the lambda once, at the first call, and C++ makes other threads that
// arrive meanwhile wait for it. The handle is kept for the life of the process and never closed,
// because the function pointers cached by the wrappers below point into this library.
void* openssl() {
  static void* library = [] {
    // RTLD_NOW resolves the library's own undefined functions here, so an incomplete installation
    // fails at this line and not in the middle of a handshake. RTLD_LOCAL keeps its symbols out of
    // the global scope; they are reached through the handle.
    void* handle = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      syslog(LOG_ERR, "TLS: cannot load OpenSSL: %s", dlerror());
      // The wrappers have no way to tell their callers that there is no library, so the process
      // ends here. Returning null would not be a clean failure either: glibc defines RTLD_DEFAULT
      // as a null pointer, so dlsym would search the global scope instead.
      std::abort();
    }
    return handle;
  }();
  return library;
}

// Never returns null. The search goes through the library's handle because the wrappers below
// carry the same names as the functions they look for, and a lookup by global scope could find the
// wrapper itself.
void* openssl_function(const char* name) {
  // libssl's handle finds libcrypto's functions too: it depends on it.
  void* function = dlsym(openssl(), name);
  // The lookup happens at the first call of each function, not at load, so a missing one shows up
  // only when its code path is first reached. The wrapper would otherwise call address zero.
  if (function == nullptr) {
    syslog(LOG_ERR, "TLS: OpenSSL lacks %s", name);
    std::abort();
  }
  return function;
}

}  // namespace

// Parameters and arguments are passed with their own parentheses, so their commas stay inside one
// macro argument. For SSL_pending, #name gives the string "SSL_pending" to look up, and the last
// line becomes return function (s). The static pointer is resolved once per function. With extern
// "C" the definition takes the unmangled name that callers compiled against the OpenSSL headers
// link to, and the compiler rejects a signature that conflicts with the header's.
#define FORWARD(result, name, parameters, arguments)                                   \
  extern "C" result name parameters {                                                 \
    using Function = result(*) parameters;                                            \
    static const Function function = reinterpret_cast<Function>(openssl_function(#name)); \
    return function arguments;                                                        \
  }

// Some entries are named nowhere in the callers, because OpenSSL's headers offer macros over them:
// BIO_clear_retry_flags calls BIO_clear_flags, and SSL_CTX_set_session_cache_mode calls
// SSL_CTX_ctrl. Look behind the macro before removing a line or when adding a new OpenSSL call.
FORWARD(void, BIO_clear_flags, (BIO * b, int flags), (b, flags))
FORWARD(void*, BIO_get_data, (BIO * a), (a))
FORWARD(int, BIO_get_new_index, (void), ())
FORWARD(BIO_METHOD*, BIO_meth_new, (int type, const char* name), (type, name))
FORWARD(int, BIO_meth_set_create, (BIO_METHOD * biom, int (*create)(BIO*)), (biom, create))
FORWARD(int, BIO_meth_set_ctrl, (BIO_METHOD * biom, long (*ctrl)(BIO*, int, long, void*)), (biom, ctrl))
FORWARD(int, BIO_meth_set_puts, (BIO_METHOD * biom, int (*puts)(BIO*, const char*)), (biom, puts))
FORWARD(int, BIO_meth_set_read, (BIO_METHOD * biom, int (*read)(BIO*, char*, int)), (biom, read))
FORWARD(int, BIO_meth_set_write, (BIO_METHOD * biom, int (*write)(BIO*, const char*, int)), (biom, write))
FORWARD(BIO*, BIO_new, (const BIO_METHOD* type), (type))
FORWARD(void, BIO_set_data, (BIO * a, void* ptr), (a, ptr))
FORWARD(void, BIO_set_flags, (BIO * b, int flags), (b, flags))
FORWARD(void, BIO_set_init, (BIO * a, int init), (a, init))
FORWARD(int, BIO_test_flags, (const BIO* b, int flags), (b, flags))
FORWARD(void, ERR_clear_error, (void), ())
FORWARD(void, ERR_error_string_n, (unsigned long e, char* buf, size_t len), (e, buf, len))
FORWARD(unsigned long, ERR_get_error, (void), ())
FORWARD(unsigned long, ERR_peek_last_error, (void), ())
FORWARD(const char*, ERR_reason_error_string, (unsigned long e), (e))
FORWARD(void, OPENSSL_cleanse, (void* ptr, size_t len), (ptr, len))
FORWARD(int, RAND_bytes, (unsigned char* buf, int num), (buf, num))
FORWARD(int, SSL_CTX_check_private_key, (const SSL_CTX* ctx), (ctx))
FORWARD(long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg))
FORWARD(void, SSL_CTX_free, (SSL_CTX * ctx), (ctx))
FORWARD(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth))
FORWARD(int, SSL_CTX_set_cipher_list, (SSL_CTX * ctx, const char* str), (ctx, str))
FORWARD(int, SSL_CTX_set_ciphersuites, (SSL_CTX * ctx, const char* str), (ctx, str))
FORWARD(uint64_t, SSL_CTX_set_options, (SSL_CTX * ctx, uint64_t op), (ctx, op))
FORWARD(int, SSL_CTX_set_session_id_context, (SSL_CTX * ctx, const unsigned char* sid_ctx, unsigned int sid_ctx_len),
        (ctx, sid_ctx, sid_ctx_len))
FORWARD(int, SSL_CTX_use_PrivateKey_file, (SSL_CTX * ctx, const char* file, int type), (ctx, file, type))
FORWARD(int, SSL_CTX_use_certificate_chain_file, (SSL_CTX * ctx, const char* file), (ctx, file))
FORWARD(long, SSL_CTX_set_timeout, (SSL_CTX * ctx, long t), (ctx, t))
FORWARD(void, SSL_CTX_sess_set_new_cb, (SSL_CTX * ctx, int (*new_session_cb)(SSL*, SSL_SESSION*)),
        (ctx, new_session_cb))
FORWARD(void, SSL_CTX_sess_set_get_cb,
        (SSL_CTX * ctx, SSL_SESSION* (*get_session_cb)(SSL*, const unsigned char*, int, int*)),
        (ctx, get_session_cb))
FORWARD(SSL_SESSION*, SSL_SESSION_dup, (const SSL_SESSION* src), (src))
FORWARD(void, SSL_SESSION_free, (SSL_SESSION * ses), (ses))
FORWARD(const unsigned char*, SSL_SESSION_get_id, (const SSL_SESSION* s, unsigned int* len), (s, len))
FORWARD(int, SSL_SESSION_get_protocol_version, (const SSL_SESSION* s), (s))
FORWARD(int, i2d_SSL_SESSION, (const SSL_SESSION* in, unsigned char** pp), (in, pp))
FORWARD(SSL_SESSION*, d2i_SSL_SESSION, (SSL_SESSION * *a, const unsigned char** pp, long length), (a, pp, length))
FORWARD(int, SSL_accept, (SSL * ssl), (ssl))
FORWARD(void, SSL_free, (SSL * ssl), (ssl))
FORWARD(int, SSL_get_error, (const SSL* s, int ret_code), (s, ret_code))
FORWARD(int, SSL_is_init_finished, (const SSL* s), (s))
FORWARD(SSL*, SSL_new, (SSL_CTX * ctx), (ctx))
FORWARD(int, SSL_pending, (const SSL* s), (s))
FORWARD(int, SSL_has_pending, (const SSL* s), (s))
FORWARD(int, SSL_read, (SSL * ssl, void* buf, int num), (ssl, buf, num))
FORWARD(int, SSL_session_reused, (const SSL* s), (s))
FORWARD(void, SSL_set_accept_state, (SSL * s), (s))
FORWARD(void, SSL_set_bio, (SSL * s, BIO* rbio, BIO* wbio), (s, rbio, wbio))
FORWARD(void, SSL_set_default_read_buffer_len, (SSL * s, size_t len), (s, len))
FORWARD(void, SSL_set_read_ahead, (SSL * s, int yes), (s, yes))
FORWARD(int, SSL_set_num_tickets, (SSL * s, size_t num_tickets), (s, num_tickets))
FORWARD(uint64_t, SSL_set_options, (SSL * s, uint64_t op), (s, op))
FORWARD(int, SSL_shutdown, (SSL * s), (s))
FORWARD(int, SSL_write, (SSL * ssl, const void* buf, int num), (ssl, buf, num))
FORWARD(const SSL_METHOD*, TLS_server_method, (void), ())
