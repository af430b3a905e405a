// Option value readers.
#include "server/option_values.h"

namespace wharfd::server {

// Reads option text digit by digit and returns nothing unless every character is a digit of the
// expected base and the result is in range.
std::optional<int64_t> decimal_in_range(const char* text, int64_t low, int64_t high) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  int64_t value = 0;
  for (const char* p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return std::nullopt;
    value = value * 10 + (*p - '0');
    if (value > high) return std::nullopt;  // stops before the sum can overflow
  }
  if (value < low) return std::nullopt;
  return value;
}

std::optional<mode_t> octal_mask(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  unsigned value = 0;
  for (const char* p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '7') return std::nullopt;
    value = value * 8 + static_cast<unsigned>(*p - '0');
    // Checked after each digit, so no length of input can wrap the value: "022" gives 18, while
    // "1000" reaches 512 and is refused.
    if (value > 0777) return std::nullopt;
  }
  return static_cast<mode_t>(value);
}

}  // namespace wharfd::server
