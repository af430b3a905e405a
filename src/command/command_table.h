// The command vocabulary: every command word the server knows, the token it
// stands for, how the rest of its line is scanned, and its help text.
#pragma once

#include <cstdint>
#include <string>

namespace wharfd::command {

enum class LexerState {
  command_word = 0,
  codes = 1,
  space_then_text = 2,
  rest_of_line = 3,
  optional_text = 4,
  space_then_optional_text = 5,
  optional_rest_of_line = 6,
  site_word = 7,
  number_then_text = 8,
  address_fields = 9,
};

enum class Token {
  // command words (aliases share the token of the command they stand for)
  USER, PASS, ACCT, CWD, CDUP, SMNT, REIN, QUIT, PORT, PASV, TYPE, STRU, MODE, RETR, STOR, STOU,
  APPE, ALLO, REST, RNFR, RNTO, ABOR, DELE, RMD, MKD, PWD, LIST, NLST, SITE, SYST, STAT, HELP, NOOP,
  FEAT, OPTS, SIZE, MDTM, MLFL, MAIL, MSND, MSOM, MSAM, MRSQ, MRCP, EPRT, EPSV, LPRT, LPSV, ADAT,
  AUTH, CCC, CONF, ENC, MIC, PBSZ, PROT,
  // SITE subcommands (SITE HELP delivers HELP)
  CHMOD, IDLE, UMASK,
  // the rest of a line
  space, line_end, comma,
  letter_A, letter_B, letter_C, letter_E, letter_F, letter_I, letter_L, letter_N, letter_P,
  letter_R, letter_S, letter_T,
  number, text, character,
};

struct CommandEntry {
  const char* name;  // nullptr ends a table
  Token token;
  LexerState lexer_state;
  bool implemented;
  const char* help;
};

extern const CommandEntry command_table[];
extern const CommandEntry site_command_table[];

// SECURITY COMMANDS HOOK: with TLS configured, AUTH, PBSZ and PROT count as
// implemented (the lexer lets them through, HELP marks them, FEAT lists
// them); otherwise every entry is as its `implemented` field says.
void offer_security_commands(bool on);
bool security_commands_offered();
bool command_implemented(const CommandEntry& entry);

// The first entry whose name equals `word` exactly, or nullptr.
const CommandEntry* look_up_command(const CommandEntry* table, const char* word);

}  // namespace wharfd::command
