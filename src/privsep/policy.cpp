// Who may log in, and who is confined to a changed root.
#include "privsep/policy.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <memory>
#include <new>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "privsep/pam.h"
#include "privsep/password.h"
#include "server/replies.h"

namespace wharfd::privsep {

namespace {

using server::Credentials;

constexpr const char* deny_list = "/etc/ftpusers";
constexpr const char* change_root_list = "/etc/ftpchroot";

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool ends_entry(char c) { return c == '\0' || is_blank(c); }
bool is_group_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

// The account's primary and supplementary groups; empty when the account
// is unknown.
std::vector<gid_t> groups_of(const char* name) {
  const passwd* entry = getpwnam(name);
  if (entry == nullptr) return {};
  // Copied out first, because getgrouplist may search the same databases and overwrite getpwnam's
  // static record.
  const gid_t primary = entry->pw_gid;
  std::string account = entry->pw_name;
  int count = 16;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // A negative result means the array was too small and count now holds the number needed: an
  // account in 20 groups fails with 16, and the second call fits.
  while (getgrouplist(account.c_str(), primary, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
  }
  groups.resize(static_cast<size_t>(count));
  return groups;
}

// The group list is computed the first time a group entry needs it and
// again for every later entry while it comes out empty.
class GroupMembership {
 public:
  explicit GroupMembership(const char* name) : name_(name) {}

  bool member_of(const std::string& group_name) {
    if (groups_.empty()) groups_ = groups_of(name_);
    if (groups_.empty()) return false;
    const group* entry = getgrnam(group_name.c_str());
    if (entry == nullptr) return false;
    for (gid_t gid : groups_) {
      if (gid == entry->gr_gid) return true;
    }
    return false;
  }

 private:
  // Borrowed: the caller's string must outlive this object, which lives for one scan of one list.
  const char* name_;
  std::vector<gid_t> groups_;
};

// Whether one line of a user list (cut at its line feed) names the account.
bool line_matches(const char* line, const char* name, GroupMembership& membership) {
  while (is_blank(*line)) ++line;
  if (*line == '\0' || *line == '#') return false;
  if (*line != '@') {
    // The name must reach the entry's end: bob matches "bob" and "bob x", not "bobby". Equal
    // prefixes prove that line[length] is still within the string or its terminator.
    const size_t length = std::strlen(name);
    return std::strncmp(line, name, length) == 0 && ends_entry(line[length]);
  }
  ++line;
  // A bare "@" names every account, without a group lookup.
  if (ends_entry(*line)) return true;
  size_t length = 0;
  while (is_group_name_char(line[length])) ++length;
  return membership.member_of(std::string(line, length));
}

std::string formatted(const char* format, const char* name) {
  std::string text(std::strlen(name) + 64, '\0');
  // snprintf returns the full length even when it cuts the text, hence the clamp. For bob, "User
  // %s unknown." gets 67 bytes, n is 17, and the text shrinks to 17.
  int n = std::snprintf(text.data(), text.size(), format, name);
  text.resize(n < 0 ? 0 : std::min(static_cast<size_t>(n), text.size() - 1));
  return text;
}

bool shell_allowed(const std::string& account_shell) {
  const std::string shell = account_shell.empty() ? "/bin/sh" : account_shell;
  bool found = false;
  // getusershell keeps a process-wide position, so the scan rewinds first, and the loop breaks
  // instead of returning so that endusershell also runs on a match.
  setusershell();
  while (const char* entry = getusershell()) {
    if (shell == entry) {
      found = true;
      break;
    }
  }
  endusershell();
  return found;
}

// The PAM stack alone admits or refuses here: neither the deny list nor the shells are consulted.
// The name is read back from credentials because a login that completes at once may have replaced
// it with the account PAM settled on.
int check_pam_policy(const char* name, Credentials& credentials) {
  int result = auth_pam_start(name, credentials);
  if (result != 0) return result;
  credentials.change_root = user_listed_in(change_root_list, credentials.name.c_str()) != 0;
  return 0;
}

int check_anonymous(const char* name, Credentials& credentials, std::string& message) {
  // Both names log in as the account ftp, so listing either one shuts out both.
  if (user_listed_in(deny_list, "ftp") || user_listed_in(deny_list, "anonymous")) {
    message = formatted("User %s access denied.", name);
    return 1;
  }
  if (load_account("ftp", credentials) != 0) {
    message = formatted("User %s unknown.", name);
    return 1;
  }
  credentials.guest = true;
  message = "Guest login ok, type your name as password.";
  return 0;
}

int check_named_account(const char* name, Credentials& credentials, std::optional<std::string>& message) {
  if (load_account(name, credentials) != 0) {
    message.reset();
    return 1;
  }
  if (!shell_allowed(credentials.shell) || user_listed_in(deny_list, name)) {
    *message = formatted("User %s access denied.", name);
    return 1;
  }
  *message = formatted("Password required for %s.", credentials.name.c_str());
  credentials.change_root = user_listed_in(change_root_list, credentials.name.c_str()) != 0;
  return 0;
}

}  // namespace

// 0 lets the login go on, 1 refuses it, and -1 says memory ran out before anything was decided.
int check_login_policy(const char* name, Credentials& credentials) {
  credentials.guest = false;
  // load_account only adds expiry bits, so those of an earlier USER would stick and keep this
  // account's shadow hash from being loaded.
  credentials.expired = 0;
  if (credentials.auth_method == server::AuthMethod::pam) return check_pam_policy(name, credentials);

  credentials.message.reset();
  try {
    credentials.message.emplace();
    credentials.message->reserve(std::strlen(name) + 64);
  } catch (const std::bad_alloc&) {
    credentials.message.reset();
    return -1;
  }
  if (std::strcmp(name, "ftp") == 0 || std::strcmp(name, "anonymous") == 0) {
    return check_anonymous(name, credentials, *credentials.message);
  }
  return check_named_account(name, credentials, credentials.message);
}

// A list that cannot be opened names nobody, so it neither refuses nor confines anyone.
int user_listed_in(const char* path, const char* name) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "r"));
  if (!file) return 0;
  GroupMembership membership(name);
  char line[8192];
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    line[std::strcspn(line, "\n")] = '\0';
    if (line_matches(line, name, membership)) return 1;
  }
  return 0;
}

}  // namespace wharfd::privsep
