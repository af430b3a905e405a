// File and directory commands. Placeholder until the file commands land.
#include "filecmd/file_commands.h"

#include "server/replies.h"

namespace wharfd::filecmd {

using server::send_not_implemented;

void change_directory(const char*) { send_not_implemented("CWD"); }
void print_working_directory() { send_not_implemented("PWD"); }
void make_directory(const char*) { send_not_implemented("MKD"); }
void remove_directory(const char*) { send_not_implemented("RMD"); }
void delete_path(const char*) { send_not_implemented("DELE"); }
std::optional<std::string> rename_source_check(const std::string&) {
  send_not_implemented("RNFR");
  return std::nullopt;
}
void rename_path(const char*, const char*) { send_not_implemented("RNTO"); }
void size_command(const char*) { send_not_implemented("SIZE"); }
void mdtm_command(const char*) { send_not_implemented("MDTM"); }
void site_umask(std::optional<int64_t>) { send_not_implemented("UMASK"); }
void site_idle(std::optional<int64_t>) { send_not_implemented("IDLE"); }
void site_chmod(int64_t, const char*) { send_not_implemented("CHMOD"); }

}  // namespace wharfd::filecmd
