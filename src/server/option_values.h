// Strict readers for option values: a value is taken only when all of it is
// what the option expects, so a typo is a usage error instead of a default.
#pragma once

#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace wharfd::server {

// Decimal digits only (no sign, blank or suffix), between `low` and `high`.
std::optional<int64_t> decimal_in_range(const char* text, int64_t low, int64_t high);

// Octal digits only, at most 0777: a file-creation mask.
std::optional<mode_t> octal_mask(const char* text);

}  // namespace wharfd::server
