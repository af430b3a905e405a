// The command pipe. Placeholder until listings land.
#include "listing/command_pipe.h"

namespace wharfd::listing {

int command_pipe_open(char*, const char*) { return -1; }
int command_pipe_close(int) { return -1; }

}  // namespace wharfd::listing
