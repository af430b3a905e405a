// The command grammar: checks each command line token by token, applies the
// login check, converts arguments, runs the command's action at its line end
// and recovers from syntax errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wharfd::command {

// Parses and executes commands for the life of the process. Leaves by
// `LineAbandoned` when the lexer gives up on a line.
void parse_commands();

// The command loop of a serving process: `parse_commands` again after every
// abandoned line, and the session's end (421) when memory runs out. Leaves
// only through `server::end_session`.
[[noreturn]] void run_command_loop();

extern const char* const transfer_type_names[];
extern const char* const transfer_form_names[];
extern const char* const file_structure_names[];
extern const char* const transfer_mode_names[];

// Argument conversions, exposed for their tests.
int64_t octal_from_decimal_digits(int64_t number);  // -1 when a digit is 8 or 9
int family_from_protocol(int64_t protocol);         // 1 AF_INET, 2 AF_INET6, else -1
// A leading "~" expanded for logged-in users; none (after 550) when that fails.
std::optional<std::string> expand_pathname(std::string text);

}  // namespace wharfd::command
