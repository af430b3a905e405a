// Help and feature replies. Placeholder until HELP lands.
#include "command/help.h"

#include "server/replies.h"

namespace wharfd::command {

void send_help(const CommandEntry*, char*) { server::send_not_implemented("HELP"); }
void help_command(char* text) { send_help(command_table, text); }
void site_help_command(char* text) { send_help(site_command_table, text); }
void feat_command(const char*) { server::send_not_implemented("FEAT"); }
void opts_command(const char*) { server::send_not_implemented("OPTS"); }

}  // namespace wharfd::command
