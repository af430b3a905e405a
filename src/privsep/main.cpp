// wharfd: an FTP server that serves one client per process.
#include "privsep/startup.h"

int main(int argc, char** argv) { wharfd::privsep::run_server(argc, argv); }
