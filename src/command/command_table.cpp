// The command tables, in the order HELP lists them.
#include "command/command_table.h"

#include <cstring>

namespace wharfd::command {

using S = LexerState;
using T = Token;

// Maps command words to parser tokens and tells which of them the server carries out. Each row
// joins a word with its token, a lexer state, an implemented flag and a help text. look_up_command
// finds the row for a word, and command_implemented then judges that row, so a known but
// unsupported command such as SMNT can be told from an unknown word. The X forms share the token
// of their plain command: XCUP and CDUP both give CDUP. AUTH, PBSZ and PROT are marked
// unimplemented here and depend on a process-wide switch instead.
const CommandEntry command_table[] = {
    {"USER", T::USER, S::space_then_text, true, "<sp> username"},
    {"PASS", T::PASS, S::space_then_optional_text, true, "<sp> password"},
    {"ACCT", T::ACCT, S::space_then_text, false, "(specify account)"},
    {"CWD", T::CWD, S::optional_text, true, "[ <sp> directory-name ]"},
    {"CDUP", T::CDUP, S::codes, true, "(change to parent directory)"},
    {"SMNT", T::SMNT, S::codes, false, "(structure mount)"},
    {"REIN", T::REIN, S::codes, false, "(reinitialize server state)"},
    {"QUIT", T::QUIT, S::codes, true, "(terminate service)"},
    {"PORT", T::PORT, S::codes, true, "<sp> b0, b1, b2, b3, b4"},
    {"PASV", T::PASV, S::codes, true, "(set server in passive mode)"},
    {"TYPE", T::TYPE, S::codes, true, "<sp> [ A | E | I | L ]"},
    {"STRU", T::STRU, S::codes, true, "(specify file structure)"},
    {"MODE", T::MODE, S::codes, true, "(specify transfer mode)"},
    {"RETR", T::RETR, S::space_then_text, true, "<sp> file-name"},
    {"STOR", T::STOR, S::space_then_text, true, "<sp> file-name"},
    {"STOU", T::STOU, S::space_then_text, true, "<sp> file-name"},
    {"APPE", T::APPE, S::space_then_text, true, "<sp> file-name"},
    {"ALLO", T::ALLO, S::codes, true, "allocate storage (vacuously)"},
    {"REST", T::REST, S::codes, true, "<sp> offset (restart command)"},
    {"RNFR", T::RNFR, S::space_then_text, true, "<sp> file-name"},
    {"RNTO", T::RNTO, S::space_then_text, true, "<sp> file-name"},
    {"ABOR", T::ABOR, S::codes, true, "(abort operation)"},
    {"DELE", T::DELE, S::space_then_text, true, "<sp> file-name"},
    {"RMD", T::RMD, S::space_then_text, true, "<sp> path-name"},
    {"MKD", T::MKD, S::space_then_text, true, "<sp> path-name"},
    {"PWD", T::PWD, S::codes, true, "(return current directory)"},
    {"LIST", T::LIST, S::optional_text, true, "[ <sp> path-name ]"},
    {"NLST", T::NLST, S::optional_text, true, "[ <sp> path-name ]"},
    {"SITE", T::SITE, S::site_word, true, "site-cmd [ <sp> arguments ]"},
    {"SYST", T::SYST, S::codes, true, "(get type of operating system)"},
    {"STAT", T::STAT, S::optional_text, true, "[ <sp> path-name ]"},
    {"HELP", T::HELP, S::optional_text, true, "[ <sp> <string> ]"},
    {"NOOP", T::NOOP, S::codes, true, ""},
    {"XMKD", T::MKD, S::space_then_text, true, "<sp> path-name"},
    {"XRMD", T::RMD, S::space_then_text, true, "<sp> path-name"},
    {"XPWD", T::PWD, S::codes, true, "(return current directory)"},
    {"XCUP", T::CDUP, S::codes, true, "(change to parent directory)"},
    {"XCWD", T::CWD, S::optional_text, true, "[ <sp> directory-name ]"},
    {"FEAT", T::FEAT, S::optional_text, true, "(display command extensions)"},
    {"OPTS", T::OPTS, S::optional_text, true, "<sp> cmd-name [ <sp> options ]"},
    {"SIZE", T::SIZE, S::optional_text, true, "<sp> path-name"},
    {"MDTM", T::MDTM, S::optional_text, true, "<sp> path-name"},
    {"MLFL", T::MLFL, S::optional_text, false, "(mail file)"},
    {"MAIL", T::MAIL, S::optional_text, false, "(mail to user)"},
    {"MSND", T::MSND, S::optional_text, false, "(mail send to terminal)"},
    {"MSOM", T::MSOM, S::optional_text, false, "(mail send to terminal or mailbox)"},
    {"MSAM", T::MSAM, S::optional_text, false, "(mail send to terminal and mailbox)"},
    {"MRSQ", T::MRSQ, S::optional_text, false, "(mail recipient scheme question)"},
    {"MRCP", T::MRCP, S::space_then_text, false, "(mail recipient)"},
    {"EPRT", T::EPRT, S::address_fields, true, "<sp> <d> proto <d> addr <d> port <d>"},
    {"EPSV", T::EPSV, S::codes, true, "[ <sp> af ]"},
    {"LPRT", T::LPRT, S::codes, true, "<sp> af,hal,h0..hn,2,p0,p1"},
    {"LPSV", T::LPSV, S::codes, true, "(set server in long passive mode)"},
    {"ADAT", T::ADAT, S::optional_text, false, "<sp> security-data"},
    {"AUTH", T::AUTH, S::optional_text, false, "<sp> mechanism"},
    {"CCC", T::CCC, S::codes, false, "(clear command channel)"},
    {"CONF", T::CONF, S::optional_text, false, "<sp> confidential-msg"},
    {"ENC", T::ENC, S::optional_text, false, "<sp> private-message"},
    {"MIC", T::MIC, S::optional_text, false, "<sp> safe-message"},
    {"PBSZ", T::PBSZ, S::optional_text, false, "<sp> buf-size"},
    {"PROT", T::PROT, S::optional_text, false, "<sp> char"},
    {nullptr, T::USER, S::command_word, false, nullptr},
};

// Searched separately from the main table: CHMOD is found only here and USER only there. HELP
// stands in both with the same token, so the token alone does not tell which table it came from.
// The closing row's null name ends every search; its token and state are fillers that
// look_up_command never returns, and new rows must go above it.
const CommandEntry site_command_table[] = {
    {"CHMOD", T::CHMOD, S::number_then_text, true, "<sp> mode <sp> file-name"},
    {"HELP", T::HELP, S::optional_text, true, "[ <sp> <string> ]"},
    {"IDLE", T::IDLE, S::codes, true, "[ <sp> maximum-idle-time ]"},
    {"UMASK", T::UMASK, S::codes, true, "[ <sp> umask ]"},
    {nullptr, T::USER, S::command_word, false, nullptr},
};

namespace {
// Off until offer_security_commands turns it on. Holding the switch outside the tables lets them
// stay const while three rows change their answer together.
bool security_offered = false;
}

void offer_security_commands(bool on) { security_offered = on; }

// Reports the switch alone; whether a particular row may be used is for command_implemented to
// say.
bool security_commands_offered() { return security_offered; }

// The row's own flag wins, so the switch can add commands but never take one away. With the switch
// off AUTH gives false, with it on true.
bool command_implemented(const CommandEntry& entry) {
  if (entry.implemented) return true;
  // The other security rows, ADAT, CCC, CONF, ENC and MIC, stay unimplemented whatever the switch
  // says. Supporting one of them means setting its flag in the table or adding its token here.
  return security_offered && (entry.token == T::AUTH || entry.token == T::PBSZ || entry.token == T::PROT);
}

// The word must not be null and must already be in upper case, because strcmp is exact: "user"
// finds nothing. The result points into the table passed in, so nothing is to be freed.
const CommandEntry* look_up_command(const CommandEntry* table, const char* word) {
  // Rows are tried from the top and the first match ends the search, so CDUP is found at the fifth
  // row. Whole words are compared: "STO" matches neither STOR nor STOU. A table without the
  // null-name row would be read past its end.
  for (const CommandEntry* entry = table; entry->name; entry++)
    if (std::strcmp(entry->name, word) == 0) return entry;
  // An empty word ends up here too, since no row has an empty name.
  return nullptr;
}

}  // namespace wharfd::command
