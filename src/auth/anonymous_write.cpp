// The anonymous write modes.
#include "auth/anonymous_write.h"

#include <syslog.h>

#include "server/log_line.h"
#include "server/replies.h"
#include "server/session.h"

namespace wharfd::auth {

namespace {

using server::AnonymousWrite;
using server::session;
using server::settings;

constexpr const char* only_new_files = "anonymous users may only upload new files";

// A session that is not a guest counts as all whatever the option says, so the functions below
// need no guest test of their own.
AnonymousWrite mode_of_session() { return session.guest() ? settings.anonymous_write : AnonymousWrite::all; }

void log_refusal(const char* subject) {
  if (settings.logging) server::log_line(LOG_NOTICE, "anonymous write refused: %s", subject);
}

}  // namespace

bool may_change(Change change, const char* subject) {
  switch (mode_of_session()) {
    case AnonymousWrite::all:
      return true;
    case AnonymousWrite::upload:
      if (change == Change::new_file) return true;
      log_refusal(subject);
      server::send_reply(550, "%s: Permission denied; %s.", subject, only_new_files);
      return false;
    case AnonymousWrite::none:
      // Leaves the switch for the refusal below, which a value outside the three modes would reach
      // too: nothing passes unless a case allows it.
      break;
  }
  log_refusal(subject);
  server::send_reply(550, "%s: Permission denied; anonymous users may not change anything.", subject);
  return false;
}

bool new_files_only() { return mode_of_session() == AnonymousWrite::upload; }

// may_change judges only the kind of change and does not look at the file, so a name already taken
// needs this second refusal.
void refuse_existing_file(const char* subject) {
  log_refusal(subject);
  server::send_reply(550, "%s: File exists; %s.", subject, only_new_files);
}

}  // namespace wharfd::auth
