// The lister's run state (`lister_options`) and the pieces that the traversal
// (traversal.cpp) and the output formats (formats.cpp) share. Only the lister
// itself and its unit tests include this header.
#pragma once

#include <fts.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

namespace wharfd::ls {

enum class SortKey { name = 0, size = 1, time = 2 };
enum class TimeField { modification, access, status_change };

struct ListerDisplay;

using SortFunction = int (*)(const FTSENT* a, const FTSENT* b);
using PrintFunction = void (*)(const ListerDisplay& display);

// Everything one run of the lister decides from its options, plus the run's
// outcome. Cleared at the start of every run (terminal_width starts at 80).
struct ListerOptions {
  bool single_column = false;
  bool columns = false;
  bool across = false;
  bool stream = false;
  bool long_format = false;
  bool numeric_ids = false;
  bool show_dot_entries = false;
  bool directories_as_files = false;
  bool recursive = false;
  bool reverse = false;
  bool unsorted = false;
  SortKey sort_key = SortKey::name;
  TimeField time_field = TimeField::modification;
  bool show_inode = false;
  bool show_blocks = false;
  bool type_indicator = false;
  bool slash_directories = false;
  bool replace_nonprintable = false;
  bool full_time = false;
  bool whiteouts = false;
  bool flags_column = false;
  int block_size = 0;  // in 512-byte units
  int terminal_width = 80;
  int fts_options = 0;
  SortFunction compare = nullptr;
  PrintFunction print = nullptr;
  int exit_status = 0;
  bool listed_something = false;
};

extern ListerOptions lister_options;

// What display_entries measured over the shown entries of one list.
struct ListerDisplay {
  FTSENT* list = nullptr;
  bool is_operand_list = false;  // the operands rather than a directory's contents
  int entry_count = 0;
  int max_name_length = 0;
  unsigned long block_total = 0;
  bool has_devices = false;
  int block_width = 0;
  int inode_width = 0;
  int links_width = 0;
  int size_width = 0;
  int user_width = 0;
  int group_width = 0;
  int flags_width = 0;
};

// Per-entry owner texts of the long format (hung on FTSENT::fts_pointer
// while a list is printed).
struct EntryOwnerNames {
  const char* user = nullptr;
  const char* group = nullptr;
  const char* flags = nullptr;
};

// Traversal and ordering (traversal.cpp).
void lister_traverse(int operand_count, char** operands, int fts_options);
int lister_compare(const FTSENT** a, const FTSENT** b);
int lister_usage();
int sort_by_name(const FTSENT* a, const FTSENT* b);
int sort_by_name_reversed(const FTSENT* a, const FTSENT* b);
int sort_by_mtime(const FTSENT* a, const FTSENT* b);
int sort_by_mtime_reversed(const FTSENT* a, const FTSENT* b);
int sort_by_atime(const FTSENT* a, const FTSENT* b);
int sort_by_atime_reversed(const FTSENT* a, const FTSENT* b);
int sort_by_ctime(const FTSENT* a, const FTSENT* b);
int sort_by_ctime_reversed(const FTSENT* a, const FTSENT* b);
int sort_by_size(const FTSENT* a, const FTSENT* b);
int sort_by_size_reversed(const FTSENT* a, const FTSENT* b);

// The display step and the output formats (formats.cpp).
void display_entries(const FTSENT* parent, FTSENT* list);
void reset_display_state();  // forgets the name caches and column_entries
void print_single_column(const ListerDisplay& display);
void print_columns(const ListerDisplay& display);
void print_across(const ListerDisplay& display);
void print_stream(const ListerDisplay& display);
void print_long(const ListerDisplay& display);
int print_entry(const FTSENT* entry, int inode_width, int block_width);
int print_name(const char* text);
// A name or path as it is, but without line ends in reply lines (lister.h).
void print_path(const char* text);
int print_type_char(mode_t mode);
void print_time(time_t seconds);
void print_link_target(const FTSENT* entry);
void format_mode(mode_t mode, char text[12]);  // 11 characters and a NUL
int decimal_width(std::uint64_t n);

// The entry mark for entries that a list holds but does not show.
inline bool is_not_printed(const FTSENT* entry) { return entry->fts_number != 0; }

}  // namespace wharfd::ls
