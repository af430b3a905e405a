// The one hook through which a protection layer (TLS under PROT P, see
// src/tls/) reaches the data connections. Without a layer registered every
// transfer is exactly as it was; with one, open_data_connection asks it
// first whether a connection may be opened at all and secures the socket
// after the preliminary reply, and the copy loops' reads and writes of that
// socket go through it (no sendfile then: the bytes must pass
// through the layer).
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace wharfd::transfer {

struct DataProtection {
  // Before anything else: false after a refusal reply (PROT C where
  // protection is required).
  bool (*permit)();
  // After the 150/125 reply, on the new data socket: true when the
  // connection is to be used as it is (clear) or has been secured; false
  // after a failure reply (the caller closes the socket).
  bool (*secure)(int fd);
  // True while `fd` is the socket the layer secured.
  bool (*covers)(int fd);
  // One read or write: > 0 bytes, 0 at the end (read), or -1 with errno;
  // EAGAIN comes with the poll events to wait for in `*wait_events`.
  ssize_t (*read)(void* buffer, size_t size, short* wait_events);
  ssize_t (*write)(const void* data, size_t size, short* wait_events);
  // The data connection is closing: ends the layer on it.
  void (*release)();
};

// nullptr: no layer (the default).
void set_data_protection(const DataProtection* layer);
const DataProtection* data_protection();

// True when the copy loops must send and receive `fd` through the layer.
bool data_protected(int fd);

}  // namespace wharfd::transfer
