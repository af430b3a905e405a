// File storage: STOR, APPE and STOU. The file is opened under the user's
// own identity and the process's file-creation mask (STOU's exclusively).
// In image type the data moves from the socket into the file in large
// blocks; ASCII type converts it block by block.
#include "transfer/store.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "auth/anonymous_write.h"
#include "server/io.h"
#include "server/log_line.h"
#include "server/replies.h"
#include "server/session.h"
#include "transfer/ascii_conversion.h"
#include "transfer/ascii_restart.h"
#include "transfer/copy_io.h"
#include "transfer/data_connection.h"
#include "transfer/data_protection.h"
#include "transfer/socket_address.h"
#include "transfer/transfer_log.h"
#include "transfer/unique_name.h"
#include "transfer/urgent.h"

namespace wharfd::transfer {

using server::send_reply;
using server::session;
using server::settings;

namespace {

// Bytes per read from the data connection. The file system's preferred
// block size (often 4096) would cost a system call pair per page.
constexpr size_t receive_block_size = 1024 * 1024;

// The name STOU chose last; it names the transfer until the command ends.
std::string unique_candidate;

enum class Ending { complete, data_error, file_error, no_memory, ebcdic, unknown_type };

struct ReceiveResult {
  Ending ending;
  int error = 0;
  int bare_linefeeds = 0;
};

ReceiveResult failure(Ending ending, int error) { return {ending, error}; }

std::unique_ptr<char[]> allocate(size_t size) { return std::unique_ptr<char[]>(new (std::nothrow) char[size]); }

void add_transferred(int64_t count) { session.bytes_transferred = session.bytes_transferred + count; }

// A read and a write per block: splicing the socket into the file through a
// pipe was measured slower (0.87 against 0.82 s for 1 GiB, and more CPU),
// since the file takes the pipe's pages by copying them one by one anyway.
ReceiveResult receive_image(int in, int out) {
  auto buffer = allocate(receive_block_size);
  if (!buffer) return failure(Ending::no_memory, ENOMEM);
  for (;;) {
    ssize_t got = read_ready(in, buffer.get(), receive_block_size);
    if (got == 0) return {Ending::complete};
    if (got < 0) return failure(Ending::data_error, errno);
    // A write that the disk takes only in part goes on with the rest; only
    // an error (a full disk, say) ends the copy.
    if (!write_ready(out, buffer.get(), static_cast<size_t>(got), true)) return failure(Ending::file_error, errno);
  }
}

// Where the file's next byte goes. An appending descriptor is moved to the
// end first: its writes go there anyway, but its offset follows only after
// the first one.
off_t write_position(int fd) {
  if (::fcntl(fd, F_GETFL) & O_APPEND) return ::lseek(fd, 0, SEEK_END);
  return ::lseek(fd, 0, SEEK_CUR);
}

// Where an ASCII upload started, in the file and in the byte count.
struct UploadStart {
  off_t position;
  int64_t count;
};

// Writes one converted block and counts it. Once a write fails the count
// becomes what reached the file since the upload began: a block counts a
// CR LF pair at its CR, so the LF of a pair split across blocks is counted
// one block before it is written.
int write_converted(int out, const char* converted, size_t size, int64_t counted, const UploadStart& start) {
  if (write_ready(out, converted, size, false)) {
    add_transferred(counted);
    return 0;
  }
  const int error = errno;
  const off_t after = ::lseek(out, 0, SEEK_CUR);
  if (start.position >= 0 && after >= start.position) session.bytes_transferred = start.count + (after - start.position);
  return error;
}

ReceiveResult receive_ascii(int in, int out) {
  auto source = allocate(receive_block_size);
  auto converted = allocate(receive_block_size + 1);
  if (!source || !converted) return failure(Ending::no_memory, ENOMEM);
  AsciiReceiver receiver;
  const UploadStart start{write_position(out), session.bytes_transferred};
  // A failed write to the file does not end the copy by itself: the file's
  // state is looked at only at each CR, which then ends it as a failure of
  // the data connection, and at the end of the data, where it is reported
  // as the write failure it is.
  int write_error = 0;
  for (;;) {
    ssize_t got = read_ready(in, source.get(), receive_block_size);
    if (got < 0) return failure(Ending::data_error, errno);
    int64_t counted = 0;
    size_t n = got == 0 ? receiver.finish(converted.get())
                        : receiver.decode(source.get(), static_cast<size_t>(got), converted.get(), counted);
    if (write_error == 0) write_error = write_converted(out, converted.get(), n, counted, start);
    if (write_error != 0 && got > 0 && std::memchr(source.get(), '\r', static_cast<size_t>(got)))
      return failure(Ending::data_error, write_error);
    if (got == 0) {
      if (write_error != 0) return failure(Ending::file_error, write_error);
      return {Ending::complete, 0, receiver.bare_linefeeds()};
    }
  }
}

ReceiveResult receive_by_type(int in, int out) {
  switch (session.transfer_type) {
    case server::transfer_type_ascii:
      return receive_ascii(in, out);
    case server::transfer_type_image:
    case server::transfer_type_local:
      return receive_image(in, out);
    case server::transfer_type_ebcdic:
      return failure(Ending::ebcdic, 0);
    default:
      return failure(Ending::unknown_type, 0);
  }
}

// Copies the data connection into the file: 0 when all data arrived, -1
// after a failure (replied here) or an ABOR (replied by the urgent handler).
int receive_data(int in, int out) {
  ReceiveResult result;
  try {
    TransferWindow window;
    NonBlocking data(in);
    result = receive_by_type(in, out);
  } catch (const TransferAborted&) {
    return -1;
  }
  switch (result.ending) {
    case Ending::complete:
      if (result.bare_linefeeds != 0) {
        server::send_reply_continued(226, "WARNING! %d bare linefeeds received in ASCII mode", result.bare_linefeeds);
        // Goes out with the caller's final 226 line.
        server::control_printf("   File may not have transferred correctly.\r\n");
      }
      return 0;
    case Ending::data_error:
      send_reply(426, "%s: %s.", "Data Connection", std::strerror(result.error));
      return -1;
    case Ending::file_error:
      send_reply(452, "%s: %s.", "Error writing file", std::strerror(result.error));
      return -1;
    case Ending::no_memory:
      errno = result.error;
      server::send_error_reply(451, "Local resource failure: malloc");
      return -1;
    case Ending::ebcdic:
      send_reply(553, "TYPE E not implemented.");
      return -1;
    case Ending::unknown_type:
      send_reply(550, "Unimplemented TYPE %d in receive_data", session.transfer_type);
      return -1;
  }
  return -1;
}

void log_store(const char* verb, const std::string& name, bool opened) {
  if (settings.logging <= 1) return;
  const char* prefix = name[0] == '/' ? "" : server::log_directory_prefix();
  if (!opened || session.bytes_transferred == -1)
    server::log_line(LOG_INFO, "%s %s%s", verb, prefix, name.c_str());
  else
    server::log_line(LOG_INFO, "%s %s%s = %" PRId64 " bytes", verb, prefix, name.c_str(),
           static_cast<int64_t>(session.bytes_transferred));
}

const char* log_verb(const char* mode) { return mode[0] == 'w' ? "put" : "append"; }

bool path_exists(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0;
}

// Opened without blocking: a FIFO that nobody reads would otherwise hold
// the session in open(2), out of reach of the idle timer; it fails with
// ENXIO instead. Writes block again afterwards. New files get the process's
// file-creation mask (SITE UMASK changes it).
int open_for_store(const std::string& name, int flags) {
  return ::open(name.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
}

int create_exclusively(const std::string& name) { return open_for_store(name, O_WRONLY | O_CREAT | O_EXCL); }

void refuse_store(const std::string& name, int error, const char* verb) {
  send_reply(553, "%s: %s.", name.c_str(), std::strerror(error));
  log_store(verb, name, false);
}

// STOU's directory check before the numbered names are tried; false after
// the reply.
bool unique_directory_exists(const char* path, const char* mode) {
  std::string directory = unique_name_directory(path);
  struct stat status;
  if (::stat(directory.c_str(), &status) == 0) return true;
  send_reply(553, "%s: %s.", directory.c_str(), std::strerror(errno));
  log_store(log_verb(mode), path, false);
  return false;
}

void refuse_unique_name(const char* path, const char* mode) {
  send_reply(452, "Unique file name cannot be created.");
  log_store(log_verb(mode), path, false);
}

// STOU after REST opens with "r+", which keeps a file's contents and so
// must never open someone else's file: a name that opens, or exists at all,
// is taken. Nothing is created; the open of a free name fails with the
// reason the reply gives.
int probe_without_creating(const std::string& name) {
  Descriptor file(open_for_store(name, O_RDWR));
  int error = errno;
  if (file.get() >= 0 || path_exists(name)) error = EEXIST;
  errno = error;
  return -1;
}

// STOU: the file under the path itself or under the first free numbered
// name, created exclusively, so that a file another session makes between
// the search and the open is never truncated: a name taken meanwhile (or
// held by a dangling symbolic link) moves on to the next number. `verb`
// names a failed open in the log, `mode` a failed search. The descriptor,
// or -1 after a reply.
int create_unique(const char* path, const char* mode, const char* verb, std::string& name) {
  const auto create = session.restart_offset != 0 ? probe_without_creating : create_exclusively;
  name = path;
  int fd = create(name);
  if (fd >= 0) return fd;
  if (errno != EEXIST) {
    refuse_store(name, errno, verb);
    return -1;
  }
  if (!unique_directory_exists(path, mode)) return -1;
  std::optional<UniqueFile> created = create_unique_file(path, create);
  if (!created) {
    refuse_unique_name(path, mode);
    return -1;
  }
  unique_candidate = created->name;
  name = unique_candidate;
  if (created->fd < 0) refuse_store(name, created->error, verb);
  return created->fd;
}

int open_flags(const char* mode) {
  if (mode[0] == 'r') return O_RDWR;                       // "r+": keep the contents
  if (mode[0] == 'a') return O_WRONLY | O_CREAT | O_APPEND;  // APPE
  return O_WRONLY | O_CREAT | O_TRUNC;                     // STOR
}

void reply_invalid_restart(const std::string& name) {
  send_reply(554, "Action not taken: invalid REST value %jd for %s.", static_cast<intmax_t>(session.restart_offset),
             name.c_str());
}

// Moves the file position to where the restarted upload goes on. False
// after a reply when the store must not go on.
bool apply_restart(int fd, const std::string& name) {
  int64_t offset = session.restart_offset;
  if (offset == 0) return true;
  off_t position = offset;
  if (session.transfer_type == server::transfer_type_ascii) {
    if (offset < 0) return true;
    std::string rest;
    if (!skip_to_ascii_restart(fd, offset, rest)) {
      reply_invalid_restart(name);
      return false;
    }
    position = ::lseek(fd, 0, SEEK_CUR) - static_cast<off_t>(rest.size());
  }
  if (::lseek(fd, position, SEEK_SET) < 0) {
    if (errno == EINVAL && session.transfer_type != server::transfer_type_ascii)
      reply_invalid_restart(name);
    else
      send_reply(550, "%s: %s.", name.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

auth::Change change_of(const char* open_mode) {
  if (open_mode[0] == 'r') return auth::Change::overwrite;
  if (open_mode[0] == 'a') return auth::Change::append;
  return auth::Change::new_file;
}

}  // namespace

void store_file(const char* path, const char* mode, bool unique) {
  const char* open_mode = session.restart_offset != 0 ? "r+" : mode;
  const char* verb = log_verb(open_mode);
  // Refused before any name is chosen or file touched.
  if (!auth::may_change(change_of(open_mode), path)) {
    log_store(verb, path, false);
    return;
  }
  const int flags = open_flags(open_mode);
  // A session that may only add files creates its file or fails: a file
  // made since the name was looked at is never overwritten. STOU creates
  // its file exclusively anyway.
  const int create_only = auth::new_files_only() ? O_EXCL : 0;
  std::string name = path;
  Descriptor file(unique ? create_unique(path, mode, verb, name) : open_for_store(name, flags | create_only));
  if (unique && file.get() < 0) return;  // answered
  struct stat status;
  if (file.get() < 0 && errno == EEXIST && create_only) {
    auth::refuse_existing_file(name.c_str());
    log_store(verb, name, false);
    return;
  }
  if (file.get() < 0 || ::fstat(file.get(), &status) < 0 || ::fcntl(file.get(), F_SETFL, flags) < 0) {
    refuse_store(name, errno, verb);
    return;
  }
  session.bytes_transferred = -1;
  if (apply_restart(file.get(), name)) {
    int data = open_data_connection(name.c_str(), -1, "r");
    if (data >= 0) {
      TransferLogLine log_line(name, true);
      const bool complete = receive_data(data, file.get()) == 0;
      if (complete) {
        if (unique)
          send_reply(226, "Transfer complete (unique file name:%s).", name.c_str());
        else
          send_reply(226, "Transfer complete.");
      }
      close_data_connection();
      log_line.finish(complete);
    }
  }
  log_store(verb, name, true);
}

}  // namespace wharfd::transfer
