/*
 * explicit_bzero does the overwriting because a compiler may not drop it.
 */
#include "auth/wipe.h"

#include <cstring>

namespace wharfd::auth {

void wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
  text.shrink_to_fit();
}

}  // namespace wharfd::auth
