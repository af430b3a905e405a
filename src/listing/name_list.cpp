// NLST: bare names over the data connection, formed here rather than by the
// lister. The data connection is opened only when the first name is ready,
// so a list that finds nothing answers on the control connection alone.
// Lines are gathered into large blocks before they are written; an urgent
// ABOR interrupts the writes (TransferAborted) and the listing is dropped.
#include "listing/name_list.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "listing/pattern_expansion.h"
#include "server/replies.h"
#include "server/session.h"
#include "transfer/copy_io.h"
#include "transfer/data_connection.h"
#include "transfer/retrieve.h"
#include "transfer/stall_limit.h"
#include "transfer/urgent.h"

namespace wharfd::listing {

using server::send_reply;
using server::session;

namespace {

constexpr const char* pattern_characters = "~{[*?";
constexpr size_t output_block_size = 64 * 1024;

// Writes all of `data` to the data connection; 0, or the error number.
// A client that drops the connection gets the data-connection error reply;
// it has not dropped the session.
int send_all(int fd, const char* data, size_t size) {
  return transfer::send_ready(fd, data, size, false) ? 0 : errno;
}

// The data side of one name list: opened at the first line, written in
// blocks, and the first write error kept for the final reply.
class NameListOutput {
 public:
  bool is_open() const { return fd_ >= 0; }
  int error() const { return error_; }

  // False when the data connection could not be made (already answered).
  bool send_line(const std::string& line, size_t counted_length) {
    if (!is_open()) {
      fd_ = transfer::open_data_connection("file list", -1, "w");
      if (fd_ < 0) return false;
      non_blocking_.emplace(fd_);
      session.transfer_in_progress = session.transfer_in_progress + 1;
    }
    buffer_ += line;
    if (session.transfer_type == server::transfer_type_ascii) buffer_ += '\r';
    buffer_ += '\n';
    session.bytes_transferred = session.bytes_transferred + static_cast<int64_t>(counted_length) + 1;
    if (buffer_.size() >= output_block_size) flush();
    return true;
  }

  void flush() {
    if (error_ == 0 && !buffer_.empty()) error_ = send_all(fd_, buffer_.data(), buffer_.size());
    buffer_.clear();
  }

  // The data connection closed and the channel reset; also drops a
  // passive listener that never took a connection.
  void close() {
    transfer::close_transfer_window();
    non_blocking_.reset();
    transfer::close_data_connection();
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int error_ = 0;
  std::string buffer_;
  std::optional<transfer::NonBlocking> non_blocking_;
};

struct DirectoryCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

bool is_regular_file(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The entries of one directory, one level deep. False: stop the list.
bool send_directory(const std::string& directory, bool pattern_mode, NameListOutput& output) {
  std::unique_ptr<DIR, DirectoryCloser> dir(opendir(directory.c_str()));
  if (!dir) return true;
  while (dirent* entry = readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    std::string path = directory + "/" + entry->d_name;
    if (pattern_mode && !is_regular_file(path)) continue;
    size_t counted = path.size();
    if (path.compare(0, 2, "./") == 0) path.erase(0, 2);
    if (!output.send_line(path, counted)) return false;
    if (output.error()) return true;  // the reply names the write error
  }
  return true;
}

// Visits the names in order. Returns once a final reply has been sent
// elsewhere (or must not be sent), true when the caller still replies.
bool send_names(const std::string& argument, const std::vector<std::string>& names, bool pattern_mode,
                NameListOutput& output) {
  for (size_t i = 0; i < names.size() && output.error() == 0; i++) {
    const std::string& name = names[i];
    struct stat status;
    if (stat(name.c_str(), &status) < 0) {
      int error = errno;
      if (name[0] == '-' && i + 1 == names.size() && session.transfer_in_progress == 0) {
        // An option for the lister, such as -l: the listing it makes.
        transfer::retrieve_file("/bin/ls %s", name.c_str());
        return false;
      }
      if (output.is_open()) output.flush();
      transfer::close_transfer_window();  // before the reply: no urgent reply may cut in
      send_reply(550, "%s: %s.", argument.c_str(), std::strerror(error));
      if (output.is_open()) output.close();
      return false;
    }
    if (S_ISREG(status.st_mode)) {
      if (!output.send_line(name, name.size())) return false;
    } else if (S_ISDIR(status.st_mode)) {
      if (!send_directory(name, pattern_mode, output)) return false;
    }
  }
  return true;
}

void finish_name_list(NameListOutput& output) {
  if (!output.is_open()) {
    send_reply(550, "No files found.");
    output.close();
    return;
  }
  output.flush();
  int error = output.error();
  transfer::close_transfer_window();
  if (error)  // a stalled list fails like a stalled transfer
    send_reply(transfer::data_stalled() ? 426 : 550, "%s: %s.", "Data connection", std::strerror(error));
  else
    send_reply(226, "Transfer complete.");
  output.close();
}

}  // namespace

void send_name_list(const char* argument) {
  std::string given = server::copy_string(argument);
  bool pattern_mode = given.find_first_of(pattern_characters) != std::string::npos;
  std::vector<std::string> names;
  if (!pattern_mode) {
    names.push_back(given);
  } else if (expand_pattern(given.c_str(), names) != 0) {
    send_reply(550, "not found");
    return;
  }
  NameListOutput output;
  try {
    if (send_names(given, names, pattern_mode, output)) finish_name_list(output);
  } catch (const transfer::TransferAborted&) {
    // The urgent handler has answered the ABOR; only the cleanup is left.
    output.close();
  }
}

}  // namespace wharfd::listing
