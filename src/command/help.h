// HELP, SITE HELP, FEAT and OPTS: replies that describe the command set.
#pragma once

#include "command/command_table.h"

namespace wharfd::command {

// `word` may be null (the listing); it is upper-cased in place.
void send_help(const CommandEntry* table, char* word);
void help_command(char* text);       // HELP [text]
void site_help_command(char* text);  // SITE HELP [text]
void feat_command(const char* text);
void opts_command(const char* text);

}  // namespace wharfd::command
