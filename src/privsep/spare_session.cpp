/*
 * Releases this process's hold on the connection at descriptors 0 and 1.
 */
#include "privsep/spare_session.h"

#include <fcntl.h>
#include <unistd.h>

namespace wharfd::privsep {

void let_go_of_connection() {
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    // open may itself have returned 0 or 1, which must stay taken.
    if (null_fd > 1) close(null_fd);
  } else {
    close(0);
    close(1);
  }
}

bool receive_connection_from_monitor(int, Greeting&) { return false; }

}  // namespace wharfd::privsep
