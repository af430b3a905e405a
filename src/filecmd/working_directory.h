// The process's current directory as a text of any length.
#pragma once

#include <optional>
#include <string>

namespace wharfd::filecmd {

// getcwd with an allocated buffer. Running out of memory ends the session
// (status 1, no reply); any other failure gives none with errno set.
std::optional<std::string> current_directory();

}  // namespace wharfd::filecmd
