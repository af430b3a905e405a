// wharfd: an FTP server that serves one client per process.
#include "server/startup.h"

int main(int argc, char** argv) { wharfd::server::run_server(argc, argv); }
