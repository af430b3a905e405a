// File and directory commands: CWD, PWD, MKD, RMD, DELE, RNFR/RNTO, SIZE,
// MDTM and the SITE settings UMASK, IDLE and CHMOD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wharfd::filecmd {

void change_directory(const char* path);
void print_working_directory();
void make_directory(const char* path);
void remove_directory(const char* path);
void delete_path(const char* path);
// The path when it exists (after the 350 reply), otherwise none.
std::optional<std::string> rename_source_check(const std::string& path);
void rename_path(const char* from, const char* to);
void size_command(const char* path);
void mdtm_command(const char* path);
// SITE UMASK/IDLE: no value given is none. Modes are already converted from
// octal digits (-1: a digit 8 or 9).
void site_umask(std::optional<int64_t> mask);
void site_idle(std::optional<int64_t> seconds);
void site_chmod(int64_t mode, const char* path);

}  // namespace wharfd::filecmd
