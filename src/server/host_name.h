// The canonical name of the local host, for the greeting and STAT.
#pragma once

#include <optional>
#include <string>

namespace wharfd::server {

// The canonical name, or none (errno tells why; ENOMEM when memory ran out).
std::optional<std::string> local_host_name();

}  // namespace wharfd::server
