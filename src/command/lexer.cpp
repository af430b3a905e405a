// The lexer states.
#include "command/lexer.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <strings.h>
#include <new>

#include "command/line_reader.h"
#include "server/replies.h"
#include "server/signals.h"

namespace wharfd::command {

// Turns control lines into tokens, one per call of `next_token`, with the buffer, the scan
// position and the state all kept in this shared context. In the command word state a new line is
// read and its first word looked up, and the table entry then names the state that scans the rest.
// The line end brings the state back to the command word. A line that cannot go on is answered and
// dropped by throwing `LineAbandoned`, with the state reset first so that the next call reads a
// fresh line.
LexerContext lexer;

namespace {

using S = LexerState;

char& current() { return lexer.command_buffer[lexer.scan_position]; }

[[noreturn]] void reject_line() {
  const char* echo = echo_of_command_line();
  // After a syntax error the parser has already replied, so the line is dropped without a word.
  if (!lexer.line_already_answered) server::send_reply(500, "'%s': %s", echo, "command not recognized");
  lexer.state = S::command_word;
  throw LineAbandoned{};
}

[[noreturn]] void reject_unimplemented(const CommandEntry& entry) {
  lexer.state = S::command_word;
  server::send_not_implemented(entry.name);
  throw LineAbandoned{};
}

TokenValue make(Token token) {
  TokenValue value;
  value.token = token;
  return value;
}

// Runs of decimal digits, clamped at `limit` (the value's type's largest).
int64_t scan_decimal(int64_t limit) {
  int64_t value = 0;
  while (std::isdigit(static_cast<unsigned char>(current()))) {
    int digit = current() - '0';
    // Tests before multiplying, so `value` cannot overflow. With limit 2147483647 and value
    // 214748364, a 7 still fits, as (limit-7)/10 is 214748364, but an 8 gives 214748363 and
    // clamps. Once clamped, the value stays there while the remaining digits are skipped.
    if (value > (limit - digit) / 10)
      value = limit;
    else
      value = value * 10 + digit;
    lexer.scan_position++;
  }
  return value;
}

TokenValue rest_of_line_as_text() {
  const char* rest = &current();
  size_t length = std::strlen(rest);
  // At least one character must stand before the line feed. A missing line feed means the line was
  // cut short, by the end of the stream or by `echo_of_command_line`.
  if (length < 2 || rest[length - 1] != '\n') reject_line();
  TokenValue value = make(Token::text);
  try {
    value.text.assign(rest, length - 1);
  } catch (const std::bad_alloc&) {
    server::fatal_error("Ran out of memory.");
  }
  // The line feed stays unread, and the codes state turns it into the line end on the next call.
  lexer.scan_position += length - 1;
  lexer.state = S::codes;
  return value;
}

TokenValue line_end() {
  lexer.state = S::command_word;
  return make(Token::line_end);
}

TokenValue letter_token(char c) {
  switch (std::toupper(static_cast<unsigned char>(c))) {
    case 'A': return make(Token::letter_A);
    case 'B': return make(Token::letter_B);
    case 'C': return make(Token::letter_C);
    case 'E': return make(Token::letter_E);
    case 'F': return make(Token::letter_F);
    case 'I': return make(Token::letter_I);
    case 'L': return make(Token::letter_L);
    case 'N': return make(Token::letter_N);
    case 'P': return make(Token::letter_P);
    case 'R': return make(Token::letter_R);
    case 'S': return make(Token::letter_S);
    case 'T': return make(Token::letter_T);
    default: reject_line();
  }
}

TokenValue command_token(const CommandEntry& entry) {
  TokenValue value = make(entry.token);
  value.command_name = entry.name;
  // Here the table entry decides how the command's arguments will be scanned.
  lexer.state = entry.lexer_state;
  return value;
}

// Looks up the word that ends at `end` (exclusive), upper-casing it in place.
const CommandEntry* look_up_word(const CommandEntry* table, size_t start, size_t end) {
  // The character after the word is replaced by a terminator for the lookup and put back
  // afterwards, because scanning goes on from it.
  char saved = lexer.command_buffer[end];
  lexer.command_buffer[end] = '\0';
  uppercase_in_place(&lexer.command_buffer[start]);
  const CommandEntry* entry = look_up_command(table, &lexer.command_buffer[start]);
  lexer.command_buffer[end] = saved;
  return entry;
}

TokenValue scan_command_word() {
  server::arm_idle_timer();
  if (lexer.rest_of_line_pending) {
    lexer.rest_of_line_pending = false;
    skip_rest_of_line();
  }
  char* line = read_control_line(lexer.command_buffer, command_buffer_size - 1);
  if (!line) server::end_of_input_action();
  server::cancel_idle_timer();
  lexer.line_already_answered = false;
  // A line too long for the buffer is refused once, whatever its start; its
  // rest is dropped before the next line is read, so that no tail of it
  // (a name a front end passed on, say) runs as a command of its own.
  if (std::strlen(line) == command_buffer_size - 1 && line[command_buffer_size - 2] != '\n') {
    lexer.rest_of_line_pending = true;
    reject_line();
  }
  if (char* cr = std::strchr(lexer.command_buffer, '\r')) {
    cr[0] = '\n';
    cr[1] = '\0';
  }
  // A line without a space or line feed (cut at the limit or by the end of
  // the stream) is all command word.
  size_t word_end = std::strcspn(lexer.command_buffer, " \n");
  if (word_end == 0 && lexer.command_buffer[0] != '\0') word_end = 4;
  lexer.scan_position = word_end;
  const CommandEntry* entry = look_up_word(command_table, 0, word_end);
  if (!entry) reject_line();
  if (!command_implemented(*entry)) reject_unimplemented(*entry);
  return command_token(*entry);
}

// Letters and separators are one token per character, digits one token per run: "L8" gives
// `letter_L` and 8. Numbers may use the full 64 bits here, while the other scanners stop at
// INT32_MAX.
TokenValue scan_codes() {
  char c = current();
  if (std::isdigit(static_cast<unsigned char>(c))) {
    TokenValue value = make(Token::number);
    value.number = scan_decimal(INT64_MAX);
    return value;
  }
  lexer.scan_position++;
  switch (c) {
    case '\n': return line_end();
    case ' ': return make(Token::space);
    case ',': return make(Token::comma);
    default: return letter_token(c);
  }
}

TokenValue scan_site_word() {
  if (current() == ' ') {
    lexer.scan_position++;
    return make(Token::space);
  }
  size_t start = lexer.scan_position;
  size_t end = start + std::strcspn(&current(), " \n");
  const CommandEntry* entry = nullptr;
  // A word that runs up to the terminator belongs to a line without its line feed. It is not
  // looked up and so gets rejected.
  if (lexer.command_buffer[end] != '\0') {
    entry = look_up_word(site_command_table, start, end);
    lexer.scan_position = end;
  }
  lexer.state = S::command_word;
  if (!entry) reject_line();
  if (!command_implemented(*entry)) reject_unimplemented(*entry);
  return command_token(*entry);
}

// A space leaves the state alone, and anything else moves it on. " 644 file" gives space, 644,
// space and then "file" as text, so digits in the file name are not taken for a number.
TokenValue scan_number_then_text() {
  char c = current();
  if (c == ' ') {
    lexer.scan_position++;
    return make(Token::space);
  }
  lexer.state = S::space_then_text;
  if (std::isdigit(static_cast<unsigned char>(c))) {
    TokenValue value = make(Token::number);
    value.number = scan_decimal(INT32_MAX);
    return value;
  }
  if (c == '\n') return line_end();
  return rest_of_line_as_text();
}

bool is_address_character(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':';
}

TokenValue scan_address_fields() {
  char c = current();
  if (std::isxdigit(static_cast<unsigned char>(c)) || c == ':') {
    size_t start = lexer.scan_position;
    bool all_decimal = true;
    size_t end = start;
    while (is_address_character(lexer.command_buffer[end])) {
      if (!std::isdigit(static_cast<unsigned char>(lexer.command_buffer[end]))) all_decimal = false;
      end++;
    }
    // Digits alone are a number, such as a protocol or port. A dot, a colon or a hex letter makes
    // the whole run an address, returned as text. The number branch scans again from the start, as
    // `scan_position` has not moved yet.
    if (all_decimal) {
      TokenValue value = make(Token::number);
      value.number = scan_decimal(INT32_MAX);
      return value;
    }
    TokenValue value = make(Token::text);
    try {
      value.text.assign(&lexer.command_buffer[start], end - start);
    } catch (const std::bad_alloc&) {
      server::fatal_error("Ran out of memory.");
    }
    lexer.scan_position = end;
    return value;
  }
  // The end of a line cut short has nothing more to scan.
  if (c == '\0') reject_line();
  lexer.scan_position++;
  if (c == '\n') return line_end();
  if (c == ' ') return make(Token::space);
  // Any other character, such as the | between EPRT fields, is handed over as it is for the parser
  // to judge.
  TokenValue value = make(Token::character);
  value.character = c;
  return value;
}

}  // namespace

void uppercase_in_place(char* text) {
  // The cast matters because `toupper` is undefined for negative values, which bytes above 127 can
  // be where `char` is signed.
  for (; *text; text++) *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
}

// Cuts the buffer at its line feed, so no line end can be scanned from this line afterwards. The
// result may point into the buffer and has to be used before the next line is read. A line that
// carries a password is replaced by a fixed text.
const char* echo_of_command_line() {
  if (char* lf = std::strchr(lexer.command_buffer, '\n')) *lf = '\0';
  if (!line_carries_password()) return lexer.command_buffer;
  return password_word_length(lexer.command_buffer) != 0 ? "PASS ???" : "???";
}

TokenValue next_token() {
  switch (lexer.state) {
    case S::command_word: return scan_command_word();
    case S::codes: return scan_codes();
    case S::space_then_text:
      if (current() == ' ') {
        lexer.scan_position++;
        lexer.state = S::rest_of_line;
        return make(Token::space);
      }
      // The line ended where a space was due. The parser gets the line end and decides whether
      // that is an error.
      if (current() == '\n') return line_end();
      return rest_of_line_as_text();
    case S::rest_of_line: return rest_of_line_as_text();
    case S::optional_text:
      if (current() == '\n') return line_end();
      if (current() == ' ') {
        lexer.scan_position++;
        lexer.state = S::rest_of_line;
        return make(Token::space);
      }
      return rest_of_line_as_text();
    case S::space_then_optional_text:
      if (current() == ' ') {
        lexer.scan_position++;
        lexer.state = S::optional_rest_of_line;
        return make(Token::space);
      }
      if (current() == '\n') return line_end();
      return rest_of_line_as_text();
    case S::optional_rest_of_line:
      // Unlike `rest_of_line`, this state accepts nothing after the space. There, a lone line feed
      // is too short for text and the line is rejected.
      if (current() == '\n') return line_end();
      return rest_of_line_as_text();
    case S::site_word: return scan_site_word();
    case S::number_then_text: return scan_number_then_text();
    case S::address_fields: return scan_address_fields();
  }
  server::fatal_error("Unknown state in scanner.");
}

}  // namespace wharfd::command
