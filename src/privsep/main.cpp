// wharfd: an FTP server that serves each client with a privileged monitor
// and unprivileged serving processes.
#include "privsep/startup.h"
#include "tls/session_setup.h"

int main(int argc, char** argv) {
  wharfd::privsep::add_startup_extension({&wharfd::tls::tls_option_parser, wharfd::tls::configure_tls_or_exit,
                                          wharfd::tls::prepare_tls_session, wharfd::tls::start_implicit_tls});
  wharfd::privsep::run_server(argc, argv);
}
