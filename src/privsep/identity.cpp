// Dropping privileges with the checks that show they are gone.
#include "privsep/identity.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <string>
#include <cstdlib>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace wharfd::privsep {

namespace {

// Turns a privileged process into one that cannot get its privileges back, asking the kernel after
// the changes whether they took hold. identity_of_account fills the Identity that take_groups and
// take_user apply and identity_holds compares. The groups and the change of root need privileges
// that take_user gives up, so they come before it. shed_capabilities and die_with_monitor come
// after it, because Linux resets the dumpable flag and the parent-death signal when the effective
// ids change.
bool capabilities(bool clear) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (clear && syscall(SYS_capset, &header, data) != 0) return false;
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (const auto& word : data) {
    if (word.permitted != 0 || word.effective != 0 || word.inheritable != 0) {
      errno = EPERM;
      return false;
    }
  }
  return true;
}

}  // namespace

bool identity_of_account(const std::string& name, Identity& identity) {
  const passwd* entry = getpwnam(name.c_str());
  if (entry == nullptr) {
    if (errno == 0) errno = ENOENT;
    return false;
  }
  identity.uid = entry->pw_uid;
  identity.gid = entry->pw_gid;
  // The entry lies in static storage that later database calls may overwrite, so the name is
  // copied before the group lookup.
  const std::string account = entry->pw_name;
  int count = 16;
  identity.groups.resize(static_cast<size_t>(count));
  // When the array is too small, getgrouplist puts the needed size in count: with 20 groups the
  // first call fails at 16 and the second succeeds at 20. The list may grow between calls, hence
  // up to five.
  for (int tries = 0; getgrouplist(account.c_str(), identity.gid, identity.groups.data(), &count) < 0; tries++) {
    if (tries == 4) return false;
    identity.groups.resize(static_cast<size_t>(count));
  }
  // Cuts off the unused slots. They hold zeros, which take_groups would otherwise pass to
  // setgroups as group 0.
  identity.groups.resize(static_cast<size_t>(count));
  return true;
}

bool take_groups(const Identity& identity) {
  if (setgroups(identity.groups.size(), identity.groups.data()) != 0) return false;
  return setresgid(identity.gid, identity.gid, identity.gid) == 0;
}

bool take_user(const Identity& identity) {
  if (identity.uid == 0) {
    // Nothing that reads a client's bytes runs as root.
    errno = EPERM;
    return false;
  }
  // The saved id is set too, since a process may return to it without privilege.
  return setresuid(identity.uid, identity.uid, identity.uid) == 0;
}

bool identity_holds(const Identity& identity) {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) return false;
  // setfsuid answers with the current value; -1 changes nothing.
  const uid_t fsuid = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
  const gid_t fsgid = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
  const uid_t u = identity.uid;
  const gid_t g = identity.gid;
  if (u == 0 || ruid != u || euid != u || suid != u || fsuid != u || rgid != g || egid != g || sgid != g ||
      fsgid != g) {
    errno = EPERM;
    return false;
  }
  int count = getgroups(0, nullptr);
  if (count < 0) return false;
  std::vector<gid_t> held(static_cast<size_t>(count));
  count = getgroups(count, held.data());
  if (count < 0) return false;
  held.resize(static_cast<size_t>(count));
  std::vector<gid_t> wanted = identity.groups;
  // Order and duplicates carry no meaning in a group list, so both sides are reduced to sorted
  // sets: 10, 4, 4 and 4, 10 count as equal.
  std::sort(held.begin(), held.end());
  std::sort(wanted.begin(), wanted.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  if (held != wanted) {
    errno = EPERM;
    return false;
  }
  // Root is gone for good only if it cannot be taken back.
  if (setuid(0) == 0 || setgid(0) == 0) {
    errno = EPERM;
    return false;
  }
  return true;
}

bool shed_capabilities() {
  // EINVAL comes from a kernel that has no ambient capabilities, where there is nothing to clear.
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return false;
  if (!capabilities(true)) return false;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) {
    errno = EPERM;
    return false;
  }
  return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

bool die_with_monitor(pid_t monitor) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return false;
  // The signal is requested first and the parent checked second. A monitor that died before the
  // request sends no signal, but getppid then gives another process.
  if (getppid() != monitor) {
    errno = ESRCH;
    return false;
  }
  return true;
}

namespace {

// The directory every pre-login process takes as its root: root's, 0555,
// empty. Made at the first start if missing; anything else found there is
// not trusted and a private directory is made instead.
constexpr const char* shared_empty_root = "/run/wharfd-empty";

bool is_trusted_empty_directory(const char* path) {
  struct stat status {};
  // lstat keeps a symbolic link from passing as the directory. A subdirectory would raise the link
  // count above 2; plain files do not, so the entries are read as well.
  if (lstat(path, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != 0 ||
      (status.st_mode & 07777) != 0555 || status.st_nlink != 2)
    return false;
  DIR* directory = opendir(path);
  if (directory == nullptr) return false;
  bool empty = true;
  while (const dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") empty = false;
  }
  closedir(directory);
  return empty;
}

// A directory made, entered and removed again: it takes no new entries,
// whoever asks.
bool confine_to_removed_directory() {
  char path[] = "/tmp/wharfd-empty.XXXXXX";
  if (mkdtemp(path) == nullptr) return false;
  if (chdir(path) != 0) {
    int saved = errno;
    rmdir(path);
    errno = saved;
    return false;
  }
  if (rmdir(path) != 0) return false;
  // The directory has no name any more but lives on as the current one, so chroot reaches it
  // through ".".
  return chroot(".") == 0 && chdir("/") == 0;
}

}  // namespace

bool confine_to_empty_root() {
  if (!is_trusted_empty_directory(shared_empty_root)) {
    // With a umask of 077 the directory would come out as 0500 and fail the check. The result of
    // mkdir is not needed, since the second check decides, even if another process made the
    // directory first.
    const mode_t previous = umask(0);
    mkdir(shared_empty_root, 0555);
    umask(previous);
  }
  if (is_trusted_empty_directory(shared_empty_root))
    return chroot(shared_empty_root) == 0 && chdir("/") == 0;
  return confine_to_removed_directory();
}

}  // namespace wharfd::privsep
