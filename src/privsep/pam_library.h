// libpam's functions, as the PAM transaction code calls them. libpam is
// linked as any library: loading it at the first transaction instead saved
// less than a tenth of the sessions figures and of an idle session's memory
// (at most 7 %), short of what a second way to reach a library must pay.
//
//   const PamLibrary* pam = pam_library();
//   pam->start("ftp", name, &conversation, &handle);
#pragma once

#include <security/pam_appl.h>

namespace wharfd::privsep {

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

// Never null.
const PamLibrary* pam_library();

}  // namespace wharfd::privsep
