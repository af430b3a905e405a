// The process-wide session and settings.
#include "server/session.h"

namespace wharfd::server {

Settings settings;
Session session;

}  // namespace wharfd::server
