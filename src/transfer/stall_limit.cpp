// The data-connection stall limit: one watched descriptor and its deadline
// on the monotonic clock (the wall clock may be set back during a transfer).
#include "transfer/stall_limit.h"

#include "server/settings.h"

namespace wharfd::transfer {

namespace {

int watched_fd = -1;
timespec deadline{};
timespec connect_deadline{};
bool stalled = false;

timespec limit_from_now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  now.tv_sec += server::settings.data_timeout;
  return now;
}

}  // namespace

const timespec* connection_deadline() {
  if (server::settings.data_timeout <= 0) return nullptr;
  connect_deadline = limit_from_now();
  return &connect_deadline;
}

void watch_data_connection(int fd) {
  stalled = false;
  if (server::settings.data_timeout <= 0) return;
  watched_fd = fd;
  deadline = limit_from_now();
}

void stop_watching_data_connection() { watched_fd = -1; }

const timespec* stall_deadline(int fd) { return fd >= 0 && fd == watched_fd ? &deadline : nullptr; }

void note_data_moved(int fd) {
  if (fd >= 0 && fd == watched_fd) deadline = limit_from_now();
}

void mark_data_stalled() { stalled = true; }

bool data_stalled() { return stalled; }

}  // namespace wharfd::transfer
