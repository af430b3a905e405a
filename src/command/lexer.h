// The lexer: reads a command line when the grammar asks for the first token
// of a command, looks the word up, and scans the rest of the line in the
// state that the command's table entry names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "command/command_table.h"

namespace wharfd::command {

// Thrown to abandon the current line (after a 500 or 502 reply); the
// command loop catches it and starts over with the next line.
struct LineAbandoned {};

struct TokenValue {
  Token token = Token::line_end;
  int64_t number = 0;
  std::string text;
  char character = 0;
  const char* command_name = nullptr;
};

inline constexpr size_t command_buffer_size = 512;

struct LexerContext {
  LexerState state = LexerState::command_word;
  char command_buffer[command_buffer_size] = {};
  size_t scan_position = 0;
  int syntax_error_count = 0;
  // Set by a syntax error: the recovery that scans the rest of that line
  // rejects it without a second reply.
  bool line_already_answered = false;
  // The last line was cut at the buffer's size: its rest is still to be
  // dropped.
  bool rest_of_line_pending = false;
};

extern LexerContext lexer;

TokenValue next_token();
void uppercase_in_place(char* text);
// Cuts `command_buffer` at its first line feed and gives the text that
// replies echo: the line itself, or, for a line that carries a password,
// its command word alone followed by "???".
const char* echo_of_command_line();

}  // namespace wharfd::command
