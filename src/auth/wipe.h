// Secrets overwritten before their memory is released: a password, its
// hash, the texts of an account record.
#pragma once

#include <string>

namespace wharfd::auth {

// Overwrites a text with zero bytes, then empties it and gives its memory back.
void wipe(std::string& text);

}  // namespace wharfd::auth
