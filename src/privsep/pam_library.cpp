/*
 * Hands out one constant table of the linked libpam's functions, so callers reach PAM through its
 * pointers.
 */
#include "privsep/pam_library.h"

namespace wharfd::privsep {

const PamLibrary* pam_library() {
  static const PamLibrary pam{pam_start,   pam_end,          pam_set_item,     pam_get_item,      pam_authenticate,
                              pam_acct_mgmt, pam_setcred,    pam_open_session, pam_close_session, pam_strerror};
  return &pam;
}

}  // namespace wharfd::privsep
