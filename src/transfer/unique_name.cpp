// STOU name search.
#include "transfer/unique_name.h"

#include <cerrno>

namespace wharfd::transfer {

std::optional<UniqueFile> create_unique_file(const std::string& path,
                                             const std::function<int(const std::string&)>& create) {
  for (int n = 1; n <= unique_name_attempts; n++) {
    UniqueFile attempt{path + "." + std::to_string(n)};
    attempt.fd = create(attempt.name);
    if (attempt.fd >= 0) return attempt;
    attempt.error = errno;
    if (attempt.error != EEXIST) return attempt;
  }
  return std::nullopt;
}

std::string unique_name_directory(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // Cutting "/name" at its slash would leave the empty path, which names
  // nothing; the directory is the root.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace wharfd::transfer
