// HELP and SITE HELP list the command tables or give one command's syntax;
// FEAT lists the protocol extensions; OPTS has no options to offer.
#include "command/help.h"

#include <cstring>
#include <strings.h>

#include "command/lexer.h"
#include "server/io.h"
#include "server/replies.h"
#include "server/session.h"

namespace wharfd::command {

namespace {

using server::send_reply;

// Builds the help replies from the same tables and the same `command_implemented` test that the
// lexer uses, so the marks in a listing agree with what is accepted. HELP and SITE HELP both lead
// to `send_help`, which lists a whole table or looks up one word. FEAT uses its own lists, and
// OPTS refuses whatever it is given.
const char* const feature_list[] = {"MDTM", "SIZE", "REST STREAM", "EPRT", "EPSV", "LPRT", "LPSV"};
// With TLS configured (RFC 4217, section 6).
const char* const security_feature_list[] = {"AUTH TLS", "PBSZ", "PROT"};

// The smallest multiple of 8 above the longest name.
int cell_width(const CommandEntry* table) {
  size_t longest = 0;
  for (const CommandEntry* e = table; e->name; e++) longest = std::max(longest, std::strlen(e->name));
  // A longest name of 4 gives 8, and one of 8 gives 16. There is thus always room for the mark
  // printed after a name.
  return static_cast<int>((longest / 8 + 1) * 8);
}

// Fills the columns from top to bottom. With 10 entries and width 8 there are 76/8 = 9 columns and
// (10+8)/9 = 2 lines: the first shows entries 0, 2, 4, 6, 8 and the second 1, 3, 5, 7, 9.
void send_listing(const CommandEntry* table, const char* prefix, int width) {
  server::send_reply_continued(214, "The following %scommands are recognized %s.", prefix,
                               "(* =>'s unimplemented)");
  int entries = 0;
  while (table[entries].name) entries++;
  int columns = 76 / width;
  // A width above 76 would give no columns and a division by zero below.
  if (columns == 0) columns = 1;
  int lines = (entries + columns - 1) / columns;
  for (int line = 0; line < lines; line++) {
    server::control_write("   ", 3);
    for (int column = 0; column < columns; column++) {
      int index = line + column * lines;
      if (index >= entries) break;
      const CommandEntry& e = table[index];
      server::control_printf("%s%c", e.name, command_implemented(e) ? ' ' : '*');
      // The next cell on this line would lie past the table or the last column, so no padding is
      // written after this one.
      bool last = index + lines >= entries || column == columns - 1;
      if (last) break;
      // Starts one past the name's length because the mark takes up a place.
      for (int pad = static_cast<int>(std::strlen(e.name)) + 1; pad < width; pad++) server::control_write(" ", 1);
    }
    server::control_write("\r\n", 2);
  }
  server::control_flush();
  send_reply(214, "Direct comments to ftp-bugs@%s.", server::session.host_name_text());
}

}  // namespace

void send_help(const CommandEntry* table, char* word) {
  const char* prefix = table == site_command_table ? "SITE " : "";
  int width = cell_width(table);
  if (!word) {
    send_listing(table, prefix, width);
    return;
  }
  // The lookup compares exactly, so a word typed in lower case would not be found without this.
  uppercase_in_place(word);
  const CommandEntry* entry = look_up_command(table, word);
  if (!entry)
    send_reply(502, "Unknown command %s.", word);
  else if (command_implemented(*entry))
    send_reply(214, "Syntax: %s%s %s", prefix, entry->name, entry->help);
  else
    send_reply(214, "%s%-*s\t%s; unimplemented.", prefix, width, entry->name, entry->help);
}

void help_command(char* text) {
  // SITE as the first four letters, in either case, switches to the SITE table. "SITE CHMOD" looks
  // up CHMOD, and "SITE" alone passes null and gets the listing.
  if (text && strncasecmp(text, "SITE", 4) == 0) {
    char* word = text + 4;
    if (*word == ' ') word++;
    send_help(site_command_table, *word ? word : nullptr);
    return;
  }
  send_help(command_table, text);
}

void site_help_command(char* text) { send_help(site_command_table, text); }

void feat_command(const char* text) {
  if (text) {
    send_reply(501, "Not accepting arguments.");
    return;
  }
  server::send_reply_continued(211, "Supported extensions:");
  // Feature lines start with a space, as RFC 2389 requires, which sets them apart from the closing
  // 211 line.
  for (const char* feature : feature_list) server::control_printf(" %s\r\n", feature);
  if (security_commands_offered())
    for (const char* feature : security_feature_list) server::control_printf(" %s\r\n", feature);
  send_reply(211, "End");
}

void opts_command(const char* text) {
  if (!text)
    send_reply(501, "Must have an argument.");
  else
    send_reply(501, "No options are available.");
}

}  // namespace wharfd::command
