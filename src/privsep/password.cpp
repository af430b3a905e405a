// Accounts from the password and shadow databases, and the crypt comparison.
#include "privsep/password.h"

#include <crypt.h>
#include <cstring>
#include <ctime>
#include <pwd.h>
#include <shadow.h>

#include "auth/login.h"
#include "auth/wipe.h"
#include "privsep/pam.h"
#include "server/replies.h"

namespace wharfd::privsep {

namespace {

using auth::account_expired;
using auth::password_expired;
using auth::wipe;
using server::Credentials;

// An account that cannot log in still costs one crypt of the system's
// default method, so the time a PASS takes does not tell whether the name
// exists, is refused or has expired. Nothing ever compares equal to it.
constexpr const char* dummy_hash = "$y$j9T$Kon6PRwvOq/JQQntjR0CY0$s.a9b5DKFlPZLVLOvo8F8gM.JGSyWSdUf/Mrja91MW4";

// crypt's working area holds the password while it runs; one area for the
// process, wiped after every use.
crypt_data crypt_area;

struct CryptAreaWiper {
  ~CryptAreaWiper() { explicit_bzero(&crypt_area, sizeof crypt_area); }
};

enum class Comparison { equal, different, refused_setting };

// Hashes `password` with the method and salt of `setting` and compares the
// result with `expected`.
Comparison compare_hash(const char* password, const char* setting, const std::string& expected) {
  CryptAreaWiper wiper;
  const char* result = crypt_rn(password, setting, &crypt_area, sizeof crypt_area);
  // libxcrypt reports a refused setting with a text starting with "*".
  if (result == nullptr || result[0] == '*') return Comparison::refused_setting;
  return expected == result ? Comparison::equal : Comparison::different;
}

// What a PASS for an account that cannot log in costs.
void spend_a_crypt(const char* password) { (void)compare_hash(password, dummy_hash, dummy_hash); }

long today() { return static_cast<long>(std::time(nullptr) / 86400); }

// The hash to keep for an entry whose password field is a placeholder:
// the shadow entry's, unless the account or its password has expired.
std::string shadow_password(const char* name, Credentials& credentials, std::string fallback) {
  setspent();
  if (const spwd* shadow = getspnam(name)) {
    credentials.expired |= expiry_bits(today(), shadow->sp_lstchg, shadow->sp_max, shadow->sp_expire);
    wipe(fallback);
    if (credentials.expired == 0 && shadow->sp_pwdp != nullptr) fallback = shadow->sp_pwdp;
  }
  endspent();
  return fallback;
}

}  // namespace

unsigned expiry_bits(long today, long last_change, long max_age, long expire_day) {
  const bool password_too_old = max_age > 0 && last_change > 0 && max_age + last_change < today;
  unsigned bits = 0;
  if (expire_day > 0 && expire_day < today) bits |= account_expired;
  if (password_too_old) bits |= password_expired;
  return bits;
}

int load_account(const char* name, Credentials& credentials) {
  const passwd* entry = getpwnam(name);
  if (entry == nullptr) return 1;
  wipe(credentials.name);
  wipe(credentials.password_hash);
  wipe(credentials.start_dir);
  wipe(credentials.home_dir);
  wipe(credentials.shell);

  // The shadow lookup may reuse the entry's buffers: copy what we keep first.
  const uid_t uid = entry->pw_uid;
  const gid_t gid = entry->pw_gid;
  const bool placeholder = entry->pw_passwd == nullptr || std::strlen(entry->pw_passwd) == 1;
  std::string account_name = server::copy_string(entry->pw_name);
  std::string field = server::copy_string(entry->pw_passwd);
  std::string home = server::copy_string(entry->pw_dir);
  std::string shell = server::copy_string(entry->pw_shell);

  std::string chosen = placeholder ? shadow_password(account_name.c_str(), credentials, field) : field;
  wipe(field);

  credentials.uid = uid;
  credentials.gid = gid;
  credentials.name = std::move(account_name);
  credentials.password_hash = std::move(chosen);
  credentials.home_dir = std::move(home);
  credentials.start_dir = server::copy_string("/");
  credentials.shell = std::move(shell);
  return 0;
}

int check_password(const char* password, Credentials& credentials) {
  if (credentials.auth_method == server::AuthMethod::pam) return auth_pam_password(password, credentials);
  if (credentials.password_hash.empty()) {
    spend_a_crypt(password);
    return 1;
  }
  switch (compare_hash(password, credentials.password_hash.c_str(), credentials.password_hash)) {
    case Comparison::equal:
      return 0;
    case Comparison::refused_setting:
      // A locked entry ("*", "!..."): crypt refuses it at once, which would
      // tell such an account from a missing one by the time PASS takes.
      spend_a_crypt(password);
      return 1;
    case Comparison::different:
      break;
  }
  return 1;
}

}  // namespace wharfd::privsep
