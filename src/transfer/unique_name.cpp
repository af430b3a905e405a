// STOU name search.
#include "transfer/unique_name.h"

namespace wharfd::transfer {

std::optional<std::string> find_unique_name(const std::string& path,
                                            const std::function<bool(const std::string&)>& exists) {
  for (int n = 1; n <= unique_name_attempts; n++) {
    std::string candidate = path + "." + std::to_string(n);
    if (!exists(candidate)) return candidate;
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
