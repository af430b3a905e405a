// The argument vector of a command-pipe command line: the words split at
// blanks, and each word after the program path expanded as a file-name
// pattern. Exposed on its own so that the expansion can be checked without
// starting a child.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace wharfd::listing {

// Words taken from a command line: the program path and 98 arguments.
inline constexpr size_t command_word_limit = 99;
// Slot 0 holds the program path; arguments fill slots 1 to 998 at most.
inline constexpr size_t last_argument_slot = 998;

// Cuts `command` into words in place (space, tab, line feed) and returns
// the vector without its terminating null: the first word unchanged, then
// each further word's matches in sorted order, or the word as typed when it
// matches nothing or cannot be expanded. Empty when there is no word.
std::vector<std::string> expand_command_words(char* command);

}  // namespace wharfd::listing
