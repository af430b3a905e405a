// The lister's run: option letters, the traversal options and sort order they
// imply, and the fts walk over the operands that hands every list of entries
// to display_entries.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "ls/entry_status.h"
#include "ls/lister.h"
#include "ls/lister_state.h"

namespace wharfd::ls {

ListerOptions lister_options;

namespace {

constexpr const char option_letters[] = "1ACFLRSTWacdfgiklmnopqrstux";

// Each format letter selects one format and clears the other four.
void choose_format(bool ListerOptions::*format) {
  ListerOptions& o = lister_options;
  o.single_column = o.columns = o.across = o.stream = o.long_format = false;
  o.*format = true;
}

// Applies one option letter; returns false for a letter outside the set.
bool apply_option(int letter) {
  ListerOptions& o = lister_options;
  switch (letter) {
    case '1':
      choose_format(&ListerOptions::single_column);
      break;
    case 'A':
      o.show_dot_entries = true;
      break;
    case 'C':
      choose_format(&ListerOptions::columns);
      break;
    case 'F':
      o.type_indicator = true;
      break;
    case 'L':
      o.fts_options &= ~FTS_PHYSICAL;
      o.fts_options |= FTS_LOGICAL;
      break;
    case 'R':
      o.recursive = true;
      break;
    case 'S':
      o.sort_key = SortKey::size;
      break;
    case 'T':
      o.full_time = true;
      break;
    case 'W':
      o.whiteouts = true;
      break;
    case 'a':
      o.fts_options |= FTS_SEEDOT;
      o.show_dot_entries = true;
      break;
    case 'c':
      o.time_field = TimeField::status_change;
      break;
    case 'd':
      o.directories_as_files = true;
      o.recursive = false;
      break;
    case 'f':
      o.unsorted = true;
      break;
    case 'g':
      break;  // the group column is always shown
    case 'i':
      o.show_inode = true;
      break;
    case 'k':
      break;  // block counts are always in 1024-byte units
    case 'l':
      choose_format(&ListerOptions::long_format);
      o.numeric_ids = false;
      break;
    case 'm':
      choose_format(&ListerOptions::stream);
      break;
    case 'n':
      choose_format(&ListerOptions::long_format);
      o.numeric_ids = true;
      break;
    case 'o':
      o.flags_column = true;
      break;
    case 'p':
      o.slash_directories = true;
      break;
    case 'q':
      o.replace_nonprintable = true;
      break;
    case 'r':
      o.reverse = true;
      break;
    case 's':
      o.show_blocks = true;
      break;
    case 't':
      o.sort_key = SortKey::time;
      break;
    case 'u':
      o.time_field = TimeField::access;
      break;
    case 'x':
      choose_format(&ListerOptions::across);
      break;
    default:
      return false;
  }
  return true;
}

// On a terminal the listing is for a person: columns as wide as the window,
// unprintable bytes hidden. Anywhere else (the command pipe) one name a line.
void choose_output_defaults() {
  ListerOptions& o = lister_options;
  if (!isatty(STDOUT_FILENO)) {
    o.single_column = true;
    return;
  }
  if (const char* columns = std::getenv("COLUMNS")) {
    o.terminal_width = static_cast<int>(std::strtol(columns, nullptr, 10));
  } else {
    winsize window{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &window) == 0 && window.ws_col != 0) {
      o.terminal_width = window.ws_col;
    }
  }
  o.replace_nonprintable = true;
  o.columns = true;
}

// Asks fts for no more status information than the options will use.
void derive_traversal_options() {
  ListerOptions& o = lister_options;
  if (o.long_format) {
    if (o.whiteouts) o.fts_options |= FTS_WHITEOUT;
    o.block_size = 2;
    return;
  }
  if (!o.show_blocks && !o.show_inode && !o.type_indicator && !o.slash_directories &&
      o.sort_key == SortKey::name) {
    o.fts_options |= FTS_NOSTAT;
  }
  if (!o.type_indicator && !o.directories_as_files) o.fts_options |= FTS_COMFOLLOW;
  if (o.whiteouts) o.fts_options |= FTS_WHITEOUT;
  if (o.show_blocks) o.block_size = 2;
}

SortFunction choose_sort_function() {
  const ListerOptions& o = lister_options;
  switch (o.sort_key) {
    case SortKey::size:
      return o.reverse ? sort_by_size_reversed : sort_by_size;
    case SortKey::time:
      switch (o.time_field) {
        case TimeField::access:
          return o.reverse ? sort_by_atime_reversed : sort_by_atime;
        case TimeField::status_change:
          return o.reverse ? sort_by_ctime_reversed : sort_by_ctime;
        case TimeField::modification:
          break;
      }
      return o.reverse ? sort_by_mtime_reversed : sort_by_mtime;
    case SortKey::name:
      break;
  }
  return o.reverse ? sort_by_name_reversed : sort_by_name;
}

PrintFunction choose_print_function() {
  const ListerOptions& o = lister_options;
  if (o.single_column) return print_single_column;
  if (o.across) return print_across;
  if (o.long_format) return print_long;
  if (o.stream) return print_stream;
  return print_columns;
}

// Later time first; equal times by name ascending.
int compare_times(const timespec& a_time, const timespec& b_time, const FTSENT* a,
                  const FTSENT* b) {
  if (b_time.tv_sec > a_time.tv_sec) return 1;
  if (b_time.tv_sec < a_time.tv_sec) return -1;
  if (b_time.tv_nsec > a_time.tv_nsec) return 1;
  if (b_time.tv_nsec < a_time.tv_nsec) return -1;
  return std::strcmp(a->fts_name, b->fts_name);
}

struct WalkCloser {
  void operator()(FTS* walk) const { fts_close(walk); }
};

bool is_hidden(const FTSENT* entry) { return entry->fts_name[0] == '.'; }

// Set while fts sorts a list of bare names whose status is still to come:
// the comparison then has nothing to go on, and the list is sorted again
// once the status is in.
bool ordering_deferred = false;

// Shows a directory's entries and returns fts's list of them. fts would stat
// each entry in turn inside fts_children; for contents that are not walked
// into, the names come from fts and the status from an EntryBatch, which
// stats many at once, and the list is shown in its sorted order before fts
// gets its own order back.
FTSENT* display_directory_entries(FTS* walk, const FTSENT* directory, int children_option) {
  const ListerOptions& o = lister_options;
  if (o.recursive || children_option == FTS_NAMEONLY) {
    FTSENT* entries = fts_children(walk, children_option);
    display_entries(directory, entries);
    return entries;
  }
  ordering_deferred = true;
  FTSENT* entries = fts_children(walk, FTS_NAMEONLY);
  ordering_deferred = false;
  if (entries == nullptr) return nullptr;
  EntryBatch batch(directory, entries);
  batch.gather_status(o.fts_options);
  display_entries(directory, batch.link_in_order(o.unsorted ? nullptr : lister_compare));
  batch.restore_fts_order();
  return entries;
}

// The header and contents of one directory met on the walk.
void list_directory(FTS* walk, FTSENT* directory, int operand_count, int children_option) {
  ListerOptions& o = lister_options;
  if (is_hidden(directory) && directory->fts_level != 0 && !o.show_dot_entries) return;
  if (o.listed_something) {
    std::fputs("\n", stdout);
    print_path(directory->fts_path);
    std::fputs(":\n", stdout);
  } else if (operand_count > 1) {
    print_path(directory->fts_path);
    std::fputs(":\n", stdout);
    o.listed_something = true;
  }
  FTSENT* entries = display_directory_entries(walk, directory, children_option);
  if (!o.recursive && entries != nullptr) fts_set(walk, directory, FTS_SKIP);
}

}  // namespace

int sort_by_name(const FTSENT* a, const FTSENT* b) { return std::strcmp(a->fts_name, b->fts_name); }
int sort_by_name_reversed(const FTSENT* a, const FTSENT* b) { return sort_by_name(b, a); }

int sort_by_mtime(const FTSENT* a, const FTSENT* b) {
  return compare_times(a->fts_statp->st_mtim, b->fts_statp->st_mtim, a, b);
}
int sort_by_mtime_reversed(const FTSENT* a, const FTSENT* b) { return sort_by_mtime(b, a); }

int sort_by_atime(const FTSENT* a, const FTSENT* b) {
  return compare_times(a->fts_statp->st_atim, b->fts_statp->st_atim, a, b);
}
int sort_by_atime_reversed(const FTSENT* a, const FTSENT* b) { return sort_by_atime(b, a); }

int sort_by_ctime(const FTSENT* a, const FTSENT* b) {
  return compare_times(a->fts_statp->st_ctim, b->fts_statp->st_ctim, a, b);
}
int sort_by_ctime_reversed(const FTSENT* a, const FTSENT* b) { return sort_by_ctime(b, a); }

int sort_by_size(const FTSENT* a, const FTSENT* b) {
  const std::int64_t a_size = a->fts_statp->st_size;
  const std::int64_t b_size = b->fts_statp->st_size;
  if (b_size > a_size) return 1;
  if (b_size < a_size) return -1;
  return std::strcmp(a->fts_name, b->fts_name);
}
int sort_by_size_reversed(const FTSENT* a, const FTSENT* b) { return sort_by_size(b, a); }

int lister_compare(const FTSENT** a_ref, const FTSENT** b_ref) {
  const FTSENT* a = *a_ref;
  const FTSENT* b = *b_ref;
  if (ordering_deferred) return 0;
  if (a->fts_info == FTS_ERR || b->fts_info == FTS_ERR) return 0;
  const bool a_no_stat = a->fts_info == FTS_NS;
  const bool b_no_stat = b->fts_info == FTS_NS;
  if (a_no_stat || b_no_stat) {
    if (!b_no_stat) return 1;
    if (!a_no_stat) return -1;
    return sort_by_name(a, b);
  }
  // Directory operands are listed as sections after all other operands.
  if (a->fts_info != b->fts_info && a->fts_level == 0 && !lister_options.directories_as_files) {
    if (a->fts_info == FTS_D) return 1;
    if (b->fts_info == FTS_D) return -1;
  }
  return lister_options.compare(a, b);
}

int lister_usage() {
  std::fputs("usage: ls [-1ACFLRSTWacdfiklmnopqrstux] [file ...]\n", stderr);
  return 1;
}

void lister_traverse(int operand_count, char** operands, int fts_options) {
  ListerOptions& o = lister_options;
  std::unique_ptr<FTS, WalkCloser> walk(
      fts_open(operands, fts_options, o.unsorted ? nullptr : lister_compare));
  if (!walk) {
    std::fprintf(stderr, "%s: fts_open: %s", operands[0], std::strerror(errno));
    o.exit_status = 1;
    return;
  }
  display_entries(nullptr, fts_children(walk.get(), 0));
  if (o.directories_as_files) return;

  // Contents that will not be walked into need only their names.
  const int children_option = (!o.recursive && (fts_options & FTS_NOSTAT) != 0) ? FTS_NAMEONLY : 0;
  while (FTSENT* entry = fts_read(walk.get())) {
    switch (entry->fts_info) {
      case FTS_D:
        list_directory(walk.get(), entry, operand_count, children_option);
        break;
      case FTS_DC:
        std::fprintf(stderr, "%s: directory causes a cycle", entry->fts_name);
        break;
      case FTS_DNR:
      case FTS_ERR:
        std::fprintf(stderr, "%s: %s\n", entry->fts_name, std::strerror(entry->fts_errno));
        o.exit_status = 1;
        break;
      default:
        break;  // listed with its directory
    }
  }
  if (errno != 0) {
    std::fprintf(stderr, "fts_read: %s", std::strerror(errno));
    o.exit_status = 1;
  }
}

int lister_main(int argc, char** argv) {
  lister_options = ListerOptions{};
  reset_display_state();
  ListerOptions& o = lister_options;

  tzset();  // the long format's times use the zone as it is now
  choose_output_defaults();
  if (getuid() == 0) o.show_dot_entries = true;
  o.fts_options = FTS_PHYSICAL | FTS_NOCHDIR;

  optind = 0;  // glibc: start a fresh scan, whatever ran before
  opterr = 1;
  int letter;
  while ((letter = getopt(argc, argv, option_letters)) != -1) {
    if (!apply_option(letter)) return lister_usage();
  }

  derive_traversal_options();
  o.compare = choose_sort_function();
  o.print = choose_print_function();

  // fts_open wants a null-terminated list; build our own rather than trust
  // the caller's vector to end in a null.
  std::vector<char*> operands;
  static char current_directory[] = ".";
  for (int i = optind; i < argc; ++i) operands.push_back(argv[i]);
  if (operands.empty()) operands.push_back(current_directory);
  const int operand_count = static_cast<int>(operands.size());
  operands.push_back(nullptr);

  lister_traverse(operand_count, operands.data(), o.fts_options);
  return o.exit_status;
}

}  // namespace wharfd::ls
