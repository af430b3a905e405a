// TLS at start-up and at the start of each client session.
#include "tls/session_setup.h"

#include "command/command_table.h"
#include "server/settings.h"
#include "server/start_up_failure.h"
#include "tls/context.h"
#include "tls/control_tls.h"
#include "tls/data_channel.h"
#include "tls/protection.h"
#include "tls/tls_settings.h"
#include "transfer/data_protection.h"

namespace wharfd::tls {

void configure_tls_or_exit() {
  if (!tls_configured()) return;
  // The message goes through "%s" so that a percent sign in it, from a file name for instance, is
  // not read as a format.
  if (std::optional<std::string> error = load_context(tls_settings)) server::fail_start_up("%s", error->c_str());
  if (tls_settings.implicit) {
    server::settings.listen_service = "ftps";
    server::settings.listen_default_port = 990;
  }
}

void prepare_tls_session() {
  if (!tls_configured()) return;
  // The key is renewed before AUTH is offered, so that no handshake begun by that command issues
  // tickets under the earlier key.
  if (!renew_ticket_keys()) server::fail_start_up("TLS: no random bytes for the session ticket key");
  command::offer_security_commands(true);
  transfer::set_data_protection(&data_channel_layer());
}

void start_implicit_tls() {
  if (!tls_configured()) return;
  if (tls_settings.implicit) {
    // No announcement is passed, since no AUTH command awaits a 234. For the same reason the flag
    // is set by hand below; PBSZ and login_allowed depend on it.
    if (!start_control_tls(nullptr)) server::fail_start_up("TLS: cannot start on the control connection");
    protection.control_secure = true;
  }
}

}  // namespace wharfd::tls
