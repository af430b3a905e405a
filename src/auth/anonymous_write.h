// What an anonymous session may change (--anonymous-write). "all" leaves it
// to the file system, as without the option; "upload" allows new files only
// (STOR and STOU of a name that does not exist yet, opened with O_EXCL so
// that a file made meanwhile is not overwritten); "none" allows no change.
// Named and change-root logins are never limited here.
//
//   if (!auth::may_change(auth::Change::remove, path)) return;  // 550 sent
#pragma once

namespace wharfd::auth {

enum class Change {
  new_file,   // STOR, STOU
  overwrite,  // STOR after REST (the file is opened for update)
  append,     // APPE
  remove,     // DELE
  rename,     // RNFR, RNTO
  make_directory,
  remove_directory,
  change_mode,  // SITE CHMOD
  change_mask,  // SITE UMASK with a value
};

// True when the session may make `change`; otherwise the 550 refusal naming
// `subject` (the path, or the command) has been sent.
bool may_change(Change change, const char* subject);

// True when a store must create its file (O_EXCL).
bool new_files_only();

// The refusal of a store whose file exists, for a session that may only
// create new files.
void refuse_existing_file(const char* subject);

}  // namespace wharfd::auth
