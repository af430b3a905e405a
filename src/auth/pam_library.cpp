// Loading libpam on demand.
#include "auth/pam_library.h"

#include <dlfcn.h>
#include <syslog.h>

namespace wharfd::auth {

namespace {

// Opens libpam with dlopen, looks up its functions by name and hands out one table, kept for the
// life of the process, that is returned only when every lookup succeeded.
template <typename Function>
bool resolve(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

bool load(PamLibrary& pam) {
  // RTLD_NOW binds the library's own symbols here, so an unmet dependency fails the load instead
  // of a later call.
  void* library = dlopen("libpam.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  return resolve(library, "pam_start", pam.start) && resolve(library, "pam_end", pam.end) &&
         resolve(library, "pam_set_item", pam.set_item) && resolve(library, "pam_get_item", pam.get_item) &&
         resolve(library, "pam_authenticate", pam.authenticate) && resolve(library, "pam_acct_mgmt", pam.acct_mgmt) &&
         resolve(library, "pam_setcred", pam.setcred) && resolve(library, "pam_open_session", pam.open_session) &&
         resolve(library, "pam_close_session", pam.close_session) && resolve(library, "pam_strerror", pam.strerror);
}

}  // namespace

const PamLibrary* pam_library() {
  static PamLibrary pam{};
  static bool loaded = false;
  // Only success is remembered: after a failed load the next call tries again, and logs again if
  // it fails.
  if (!loaded) {
    loaded = load(pam);
    if (!loaded) syslog(LOG_ERR, "libpam: %s", dlerror() ? dlerror() : "missing functions");
  }
  return loaded ? &pam : nullptr;
}

}  // namespace wharfd::auth
