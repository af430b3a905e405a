// File retrieval: RETR of a file and LIST through the command pipe. A file
// goes out with sendfile in image type, whatever its size and with or
// without a restart, and with block-wise line-end conversion in ASCII type;
// a listing is copied from its pipe in blocks. Only with -d does a file of
// at most 8 MiB sent from its start go through a shared mapping instead:
// the debug log names the copy method ("Attempting mmap call.", "... in mmap
// mode."), and it must name the copy that really ran. Every method counts
// the source bytes as it goes, so STAT during the transfer reports them.
#include "transfer/retrieve.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "listing/command_pipe.h"
#include "server/io.h"
#include "server/log_line.h"
#include "server/replies.h"
#include "server/session.h"
#include "server/signals.h"
#include "transfer/ascii_conversion.h"
#include "transfer/ascii_restart.h"
#include "transfer/copy_io.h"
#include "transfer/data_connection.h"
#include "transfer/data_protection.h"
#include "transfer/mapping_guard.h"
#include "transfer/socket_address.h"
#include "transfer/transfer_log.h"
#include "transfer/urgent.h"

namespace wharfd::transfer {

using server::send_reply;
using server::session;
using server::settings;

namespace {

constexpr int64_t largest_mapped_size = 8388607;
constexpr size_t command_line_size = 8192;
constexpr int64_t listing_block_size = 8192;
// Source bytes converted per write in ASCII type: small enough that the
// block and its conversion stay in the processor's cache between the read,
// the conversion and the write (four times the size ran half as fast).
constexpr size_t ascii_block_size = 64 * 1024;
// Bytes per sendfile call. A call on the non-blocking socket returns once
// the send buffer is full anyway, and a STAT interrupts it, so the count STAT
// reports moves along whatever the step; a larger step only saves the calls
// of a receiver that keeps up.
constexpr size_t sendfile_chunk = 64 * 1024 * 1024;
// Files sent with more than this many bytes have their segments held back
// (TCP_CORK) while they go out: each sendfile call that returns with a full
// send buffer, and each converted ASCII block, would otherwise push a short
// segment. A small file goes out in one call and is not worth the two calls
// of the cork.
constexpr int64_t corked_size = 1024 * 1024;
// Buffer of the read/write image copy of files (listings use their 8192).
constexpr size_t file_copy_block_size = 256 * 1024;

// What the copy loop hands back; the reply is sent once the transfer window
// has closed.
enum class Ending { complete, data_error, input_error, no_memory, unknown_type, listing_cut_short };

struct CopyResult {
  Ending ending;
  int error = 0;
};

CopyResult complete() { return {Ending::complete}; }
CopyResult failure(Ending ending, int error) { return {ending, error}; }

// The source of a transfer: a file or the read end of a command pipe. After
// an ASCII restart the characters read past the restart point wait in
// `pending` and go first.
struct Source {
  int fd = -1;
  std::string pending;
};

class Mapping {
 public:
  Mapping(int fd, size_t size) : size_(size) {
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (address != MAP_FAILED) data_ = static_cast<const char*>(address);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const char* data_ = nullptr;
  size_t size_;
};

void add_transferred(int64_t count) { session.bytes_transferred = session.bytes_transferred + count; }

void debug_log(const char* text) {
  if (settings.debug) syslog(LOG_DEBUG, "%s", text);
}

std::unique_ptr<char[]> allocate(size_t size) { return std::unique_ptr<char[]>(new (std::nothrow) char[size]); }

// Writes converted text; the count grows by the source bytes it came from.
bool send_all(int out, const char* data, size_t size, int64_t source_bytes) {
  if (!send_ready(out, data, size, false)) return false;
  add_transferred(source_bytes);
  return true;
}

CopyResult copy_mapped_image(const Mapping& map, int out) {
  debug_log("Reading file as image in mmap mode.");
  if (!send_ready(out, map.data(), map.size(), true)) return failure(Ending::data_error, errno);
  return complete();
}

// Where a mapped file now ends, when its pages ran out at `cut` during the
// copy: at its new size, but never past the pages already found gone.
size_t end_of_cut_file(int fd, int64_t cut) {
  struct stat status;
  if (::fstat(fd, &status) == 0 && status.st_size < cut) return static_cast<size_t>(status.st_size);
  return static_cast<size_t>(cut);
}

CopyResult copy_mapped_ascii(const Mapping& map, int file, int out) {
  debug_log("Reading file as ascii in mmap mode.");
  auto buffer = allocate(2 * ascii_block_size);
  if (!buffer) return failure(Ending::no_memory, ENOMEM);
  MappingGuard guard(map.data(), map.size());
  for (size_t done = 0; done < map.size();) {
    size_t take = std::min(ascii_block_size, map.size() - done);
    size_t n = encode_ascii(map.data() + done, take, buffer.get());
    const int64_t cut = guard.cut_offset();
    if (cut >= 0 && static_cast<int64_t>(done + take) > cut) {
      // The file was cut short while it was sent: send what it still holds
      // of this block and end there, as a read would have.
      const size_t end = end_of_cut_file(file, cut);
      take = end > done ? end - done : 0;
      n = encode_ascii(map.data() + done, take, buffer.get());
      if (!send_all(out, buffer.get(), n, static_cast<int64_t>(take))) return failure(Ending::data_error, errno);
      return complete();
    }
    if (!send_all(out, buffer.get(), n, static_cast<int64_t>(take))) return failure(Ending::data_error, errno);
    done += take;
  }
  return complete();
}

// The size of the next read or send: a whole step, or what is left of a
// limit on the bytes sent (`left`, -1 for none); 0 once the limit is met.
size_t next_step(int64_t left, size_t step) {
  return left < 0 ? step : static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(step)));
}

// `limit`: the most source bytes to send, or -1 for all up to the end.
CopyResult copy_ascii_stream(Source& in, int out, int64_t limit) {
  debug_log("Reading file as ascii in byte mode.");
  auto source = allocate(ascii_block_size);
  auto buffer = allocate(2 * ascii_block_size);
  if (!source || !buffer) return failure(Ending::no_memory, ENOMEM);
  if (!in.pending.empty()) {
    std::string first;
    first.swap(in.pending);
    std::unique_ptr<char[]> converted = allocate(2 * first.size());
    if (!converted) return failure(Ending::no_memory, ENOMEM);
    size_t n = encode_ascii(first.data(), first.size(), converted.get());
    if (!send_all(out, converted.get(), n, static_cast<int64_t>(first.size())))
      return failure(Ending::data_error, errno);
  }
  for (int64_t left = limit;;) {
    size_t want = next_step(left, ascii_block_size);
    if (want == 0) return complete();
    ssize_t got = read_ready(in.fd, source.get(), want);
    if (got == 0) return complete();
    if (got < 0) return failure(Ending::input_error, errno);
    if (left > 0) left -= got;
    size_t n = encode_ascii(source.get(), static_cast<size_t>(got), buffer.get());
    if (!send_all(out, buffer.get(), n, got)) return failure(Ending::data_error, errno);
  }
}

// One read and one complete write per block. A write that the socket takes
// only in part (it was full, or a signal such as the SIGURG of a STAT came)
// goes on with the rest; only an error ends the copy.
CopyResult copy_image_blocks(int in, int out, size_t block_size, int64_t limit) {
  auto buffer = allocate(block_size);
  if (!buffer) return failure(Ending::no_memory, ENOMEM);
  for (int64_t left = limit;;) {
    size_t want = next_step(left, block_size);
    if (want == 0) return complete();
    ssize_t got = read_ready(in, buffer.get(), want);
    if (got == 0) return complete();
    if (got < 0) return failure(Ending::input_error, errno);
    if (left > 0) left -= got;
    if (!send_ready(out, buffer.get(), static_cast<size_t>(got), true)) return failure(Ending::data_error, errno);
  }
}

// sendfile in bounded steps; STAT and ABOR are looked at between them.
CopyResult copy_image_sendfile(int in, int out, int64_t limit) {
  off_t position = ::lseek(in, 0, SEEK_CUR);
  if (position < 0) return copy_image_blocks(in, out, file_copy_block_size, limit);
  const off_t start = position;
  bool sent_any = false;
  for (;;) {
    size_t want = next_step(limit < 0 ? -1 : limit - (position - start), sendfile_chunk);
    if (want == 0) return complete();
    ssize_t n = sendfile_ready(out, in, &position, want);
    if (n > 0) {
      sent_any = true;
      continue;
    }
    if (n == 0) return complete();
    int error = errno;
    if (!sent_any && (error == EINVAL || error == ENOSYS)) {
      // The file system cannot splice: copy through a buffer instead.
      return copy_image_blocks(in, out, file_copy_block_size, limit);
    }
    // Tell a failing disk from a failing connection.
    char probe;
    if (::pread(in, &probe, 1, position) < 0) return failure(Ending::input_error, errno);
    return failure(Ending::data_error, error);
  }
}

CopyResult copy_image_stream(Source& in, int out, int64_t block_size, bool regular_file, int64_t limit) {
  debug_log("Reading file as image in block mode.");
  if (settings.debug) {
    off_t position = ::lseek(in.fd, 0, SEEK_CUR);
    if (position < 0)
      syslog(LOG_DEBUG, "Input file: %m");
    else
      syslog(LOG_DEBUG, "Starting at position %jd.", static_cast<intmax_t>(position));
  }
  // A protected connection takes its bytes through TLS, never by sendfile.
  if (regular_file && !data_protected(out)) return copy_image_sendfile(in.fd, out, limit);
  if (regular_file) return copy_image_blocks(in.fd, out, file_copy_block_size, limit);
  return copy_image_blocks(in.fd, out, static_cast<size_t>(block_size > 0 ? block_size : listing_block_size), limit);
}

CopyResult copy_by_type(Source& in, int out, int64_t block_size, bool regular_file) {
  std::unique_ptr<Mapping> map;
  const bool mappable =
      session.expected_size >= 1 && session.expected_size <= largest_mapped_size && session.restart_offset == 0;
  // The mapped copies run where the diagnostics report them. Otherwise the
  // unmapped copies serve every size: sendfile for image type is faster
  // for small files too (a third fewer calls and no mapping to set up), and
  // reads need no guard against a file cut short while it is sent. In place
  // of a mapping they send no more than it would hold, the size announced:
  // bytes appended during the transfer are not sent, with or without -d.
  int64_t limit = mappable ? session.expected_size : -1;
  if (settings.debug && mappable) {
    // Only a file just opened gets here, and with no restart pending it is
    // read from its start: the position needs asking only for the log.
    syslog(LOG_DEBUG, "Position is %jd. Attempting mmap call.", static_cast<intmax_t>(::lseek(in.fd, 0, SEEK_CUR)));
    map = std::make_unique<Mapping>(in.fd, static_cast<size_t>(session.expected_size));
    if (!map->data()) {
      map.reset();
      limit = -1;  // without the mapping the file is read to its end
    }
  }
  switch (session.transfer_type) {
    case server::transfer_type_ascii:
      return map ? copy_mapped_ascii(*map, in.fd, out) : copy_ascii_stream(in, out, limit);
    case server::transfer_type_image:
    case server::transfer_type_local:
      return map ? copy_mapped_image(*map, out) : copy_image_stream(in, out, block_size, regular_file, limit);
    default:
      return failure(Ending::unknown_type, 0);
  }
}

void reply_for(const CopyResult& result) {
  switch (result.ending) {
    case Ending::complete:
      send_reply(226, "Transfer complete.");
      break;
    case Ending::data_error:
      send_reply(426, "%s: %s.", "Data connection", std::strerror(result.error));
      break;
    case Ending::input_error:
      send_reply(551, "%s: %s.", "Error on input file", std::strerror(result.error));
      break;
    case Ending::no_memory:
      errno = result.error;
      server::send_error_reply(451, "Local resource failure: malloc");
      break;
    case Ending::unknown_type:
      send_reply(550, "Unimplemented TYPE %d in send_data", session.transfer_type);
      break;
    case Ending::listing_cut_short:
      send_reply(451, "Listing cut short: %s.", strsignal(result.error));
      break;
  }
}

// Holds back partial segments on a TCP socket while it lives; the release
// sends what is held at once. A socket that is not TCP refuses both, which
// changes nothing.
class Cork {
 public:
  Cork(int socket, bool wanted) : socket_(wanted ? socket : -1) { set(1); }
  ~Cork() { set(0); }
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;

 private:
  void set(int on) {
    if (socket_ >= 0) (void)::setsockopt(socket_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  }
  int socket_;
};

// Copies the source to the data connection and sends the final reply; after
// an ABOR the urgent handler has replied and nothing more is said. True when
// the transfer completed.
bool send_data(Source& in, int out, int64_t block_size, bool regular_file) {
  CopyResult result;
  try {
    TransferWindow window;
    NonBlocking data(out);
    std::unique_ptr<NonBlocking> pipe;
    if (!regular_file) pipe = std::make_unique<NonBlocking>(in.fd);
    // TLS records are written whole by their layer: only a plain socket is corked.
    const bool large = session.expected_size < 0 || session.expected_size > corked_size;
    Cork cork(out, regular_file && large && !data_protected(out));
    result = copy_by_type(in, out, block_size, regular_file);
  } catch (const TransferAborted&) {
    return false;
  }
  // A lister killed on the way ends its pipe as one that finished does.
  if (!regular_file && result.ending == Ending::complete) {
    const int signal_number = listing::command_pipe_ending_signal(in.fd);
    if (signal_number > 0) result = failure(Ending::listing_cut_short, signal_number);
  }
  reply_for(result);
  return result.ending == Ending::complete;
}

void reply_invalid_restart(const char* name) {
  send_reply(554, "Action not taken: invalid REST value %jd for %s.", static_cast<intmax_t>(session.restart_offset),
             name);
}

// Positions the source after what the client already has. False when the
// transfer must not go on (the reply has been sent).
bool apply_restart(Source& in, const char* name) {
  int64_t offset = session.restart_offset;
  if (offset == 0) return true;
  if (session.transfer_type == server::transfer_type_ascii) {
    if (offset < 0) return true;
    if (!skip_to_ascii_restart(in.fd, offset, in.pending)) {
      reply_invalid_restart(name);
      return false;
    }
    return true;
  }
  if (::lseek(in.fd, offset, SEEK_SET) < 0) {
    if (errno == EINVAL)
      reply_invalid_restart(name);
    else
      send_reply(550, "%s: %s.", name, std::strerror(errno));
    return false;
  }
  return true;
}

// A file (`regular_file`) gets its transfer log line once its data
// connection is open; a listing has none.
void transfer_and_close(Source& in, const char* name, int64_t size, int64_t block_size, bool regular_file) {
  if (!apply_restart(in, name)) return;
  int data = open_data_connection(name, size, "w");
  if (data < 0) return;
  std::optional<TransferLogLine> log_line;
  if (regular_file) log_line.emplace(name, false);
  bool complete = send_data(in, data, block_size, regular_file);
  close_data_connection();
  if (log_line) log_line->finish(complete);
}

void log_retrieval(const char* path) {
  if (settings.logging <= 1) return;
  const char* prefix = path[0] == '/' ? "" : server::log_directory_prefix();
  if (session.bytes_transferred == -1)
    server::log_line(LOG_INFO, "%s %s%s", "get", prefix, path);
  else
    server::log_line(LOG_INFO, "%s %s%s = %" PRId64 " bytes", "get", prefix, path,
           static_cast<int64_t>(session.bytes_transferred));
}

void retrieve_listing(const char* command_format, const char* path) {
  char line[command_line_size];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(line, sizeof line, command_format, path);
#pragma GCC diagnostic pop
  errno = 0;
  int fd = listing::command_pipe_open(line, "r");
  if (fd < 0) {
    if (errno != 0) send_reply(550, "%s: %s.", line, std::strerror(errno));
    return;
  }
  // The command pipe cut the line into words: the name shown from here on
  // is its first word, the program.
  Source in;
  in.fd = fd;
  session.bytes_transferred = -1;
  transfer_and_close(in, line, -1, listing_block_size, false);
  listing::command_pipe_close(fd);
}

void retrieve_path(const char* path) {
  // Non-blocking only for the open: a FIFO would otherwise hold the session
  // until some writer appears, before it could be refused as not plain.
  Descriptor file(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == 0) return;
    send_reply(550, "%s: %s.", path, std::strerror(errno));
    session.bytes_transferred = -1;
    log_retrieval(path);
    return;
  }
  session.bytes_transferred = -1;
  struct stat status;
  if (::fstat(file.get(), &status) < 0 || !S_ISREG(status.st_mode)) {
    send_reply(550, "%s: not a plain file.", path);
    log_retrieval(path);
    return;
  }
  (void)::fcntl(file.get(), F_SETFL, 0);  // O_NONBLOCK was the one status flag set at the open
  Source in;
  in.fd = file.get();
  transfer_and_close(in, path, status.st_size, status.st_blksize, true);
  log_retrieval(path);
}

}  // namespace

void retrieve_file(const char* command_format, const char* path) {
  if (command_format)
    retrieve_listing(command_format, path);
  else
    retrieve_path(path);
}

}  // namespace wharfd::transfer
