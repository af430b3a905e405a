// wharfd: an FTP server that serves one client per process.
#include "server/startup.h"
#include "tls/session_setup.h"

int main(int argc, char** argv) {
  wharfd::server::add_startup_extension(wharfd::tls::tls_startup_extension);
  wharfd::server::run_server(argc, argv);
}
