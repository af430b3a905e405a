// wharfd-ls: runs the server's built-in lister as a stand-alone program, the
// way the command pipe's child does: argv[0] becomes "/bin/ls", so messages
// read exactly as they do in a listing.
#include <cstdlib>

#include "ls/lister.h"

int main(int argc, char** argv) {
  static char program_path[] = "/bin/ls";
  if (argc > 0) argv[0] = program_path;
  std::exit(wharfd::ls::lister_main(argc, argv));
}
