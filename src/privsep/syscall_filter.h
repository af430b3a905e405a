// The system-call allow-lists of the serving processes (seccomp-bpf). A call outside its role's list fails with EPERM instead of
// running; socket() is allowed for the families a session uses only.
//
//   if (!apply_syscall_filter(FilterRole::pre_login)) ... fatal ...
#pragma once

namespace wharfd::privsep {

enum class FilterRole {
  // Reads commands and talks to the monitor; no files, no new connections,
  // one kind of child (the TLS relay).
  pre_login,
  // Everything a logged-in session does: files, data connections, the
  // lister child and its threads.
  post_login,
};

// Loads the filter into this process (and so into its later children).
// False (errno set) when it could not be loaded.
bool apply_syscall_filter(FilterRole role);

}  // namespace wharfd::privsep
