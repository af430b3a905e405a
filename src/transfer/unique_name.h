// The name search of STOU: path.1 to path.99, the first that can be created
// as a new file.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace wharfd::transfer {

inline constexpr int unique_name_attempts = 99;

// One candidate tried: the name, and the new file's descriptor or, when it
// could not be created for a reason other than the name being taken, -1 and
// the error number.
struct UniqueFile {
  std::string name;
  int fd = -1;
  int error = 0;
};

// Tries "path.1" ... "path.99" in order with `create`, which creates the
// file exclusively and returns its descriptor, or -1 with errno set; EEXIST
// (the name is taken, by whatever kind of file, even one that appeared a
// moment ago) moves on to the next number, any other error stops the search.
// Nothing when all 99 names are taken.
std::optional<UniqueFile> create_unique_file(const std::string& path,
                                             const std::function<int(const std::string&)>& create);

// The directory whose existence STOU checks: the part of `path` before its
// last "/" ("/" itself for a name directly under the root), or ".".
std::string unique_name_directory(const std::string& path);

}  // namespace wharfd::transfer
