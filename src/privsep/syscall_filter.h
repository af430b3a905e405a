// The system-call allow-lists of the serving processes (seccomp-bpf). A
// call outside its role's list fails with EPERM instead of running; where
// the arguments decide the risk (socket families, clone flags, executable
// mappings, signals, prctl options) only the session's own uses pass.
//
//   if (!apply_syscall_filter(FilterRole::pre_login)) ... fatal ...
#pragma once

#include <linux/filter.h>
#include <vector>

namespace wharfd::privsep {

enum class FilterRole {
  // Reads commands and talks to the monitor, and does TLS on the control
  // connection; no files, no new connections, no children, no signals but
  // to itself.
  pre_login,
  // Everything a logged-in session does: files, data connections, the
  // lister child and its threads.
  post_login,
};

// Loads the filter into this process (and so into its later children).
// False (errno set) when it could not be loaded.
bool apply_syscall_filter(FilterRole role);

// The program that apply_syscall_filter loads, built for this process (the
// pre-login role names its pid); empty when it cannot be built. For the
// tests, which evaluate it for every call number.
std::vector<sock_filter> syscall_filter_program(FilterRole role);

}  // namespace wharfd::privsep
