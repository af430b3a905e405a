// libpam, loaded at the first PAM transaction rather than at start-up: a
// session that uses the default method never maps it (nor the libraries it
// pulls in), which keeps every fork and exit of a session cheaper.
//
//   const PamLibrary* pam = pam_library();
//   if (pam == nullptr) ... no transaction ...
//   pam->start("ftp", name, &conversation, &handle);
#pragma once

#include <security/pam_appl.h>

namespace wharfd::auth {

struct PamLibrary {
  int (*start)(const char*, const char*, const pam_conv*, pam_handle_t**);
  int (*end)(pam_handle_t*, int);
  int (*set_item)(pam_handle_t*, int, const void*);
  int (*get_item)(const pam_handle_t*, int, const void**);
  int (*authenticate)(pam_handle_t*, int);
  int (*acct_mgmt)(pam_handle_t*, int);
  int (*setcred)(pam_handle_t*, int);
  int (*open_session)(pam_handle_t*, int);
  int (*close_session)(pam_handle_t*, int);
  const char* (*strerror)(pam_handle_t*, int);
};

// The loaded library, or null when it cannot be loaded (logged at LOG_ERR
// each time it is asked for and missing).
const PamLibrary* pam_library();

}  // namespace wharfd::auth
