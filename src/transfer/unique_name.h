// The name search of STOU: path.1 to path.99, the first that is free.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace wharfd::transfer {

inline constexpr int unique_name_attempts = 99;

// The first of "path.1" ... "path.99" for which `exists` is false, or
// nothing when all of them exist.
std::optional<std::string> find_unique_name(const std::string& path,
                                            const std::function<bool(const std::string&)>& exists);

// The directory whose existence STOU checks: the part of `path` before its
// last "/" ("/" itself for a name directly under the root), or ".".
std::string unique_name_directory(const std::string& path);

}  // namespace wharfd::transfer
