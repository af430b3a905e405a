// The argument vector of a command-pipe command line: the program path, the
// option words, and the client's operand, which may hold blanks. Exposed on
// its own so that the expansion can be checked without starting a child.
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
//
// The words after the program path that begin with "-" are options. What
// follows them, from the character after the one separator that ends the
// last of them, is one operand when it holds a blank and, expanded as one
// pattern, names something that exists ("LIST spaced dir", "LIST -R my *");
// only when it names nothing is it split into words ("LIST *.c *.h"). An
// operand whose expansion runs out of its work budget goes on as typed.
std::vector<std::string> expand_command_words(char* command);

}  // namespace wharfd::listing
