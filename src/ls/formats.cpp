// The lister's display step and its five output formats: which entries of a
// list are shown, the measured column widths, owner names for the long
// format, and the single-column, columns-down, across, stream and long forms.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "ls/lister_state.h"

namespace wharfd::ls {

namespace {

// Reused by every print_columns call of a run; only grows.
std::vector<const FTSENT*> column_entries;

// A long listing of a large directory names the same few owners thousands of
// times; each database lookup would reread the account files.
std::unordered_map<uid_t, std::string> user_names;
// Kept apart from user_names because the same number can be both a user and a group with different
// names. Both maps are node-based, so a stored string stays where it is when more are added; the
// long format keeps c_str() pointers into them.
std::unordered_map<gid_t, std::string> group_names;

// 182 days, 15724800 seconds, less one: older files show the year.
constexpr time_t recent_limit = 15724799;

// Output goes through the buffered standard stream; the unlocked calls keep a
// listing of tens of thousands of lines cheap.
void put_char(char c) { putchar_unlocked(c); }

// The length is taken as a size_t, so callers must not pass a negative int; it would turn into a
// huge count.
void put_bytes(const char* text, size_t length) { fwrite_unlocked(text, 1, length, stdout); }

// A zero or negative count writes nothing and returns 0, so callers can pass "width - length"
// without first testing whether the text already fills its column.
int put_spaces(int count) {
  for (int i = 0; i < count; ++i) put_char(' ');
  return count > 0 ? count : 0;
}

// Writes text padded to width as printf's "%*s" does: a negative width pads
// on the right to its absolute value. Returns the characters written.
int put_padded(const char* text, int length, int width) {
  // With width -8 and "root", four letters and then four spaces go out and 8 is returned. Text
  // longer than the width is written whole, not cut.
  if (width < 0) {
    put_bytes(text, length);
    return length + put_spaces(-width - length);
  }
  const int padding = put_spaces(width - length);
  put_bytes(text, length);
  return padding + length;
}

// Digits come out lowest first, so they are built from the buffer's end and then moved to its
// front. The result has no terminating NUL; callers must use the returned length. The largest
// 64-bit value needs 20 digits, which fit in 24 bytes.
int format_decimal(std::uint64_t n, char (&buffer)[24]) {
  char* end = buffer + sizeof buffer;
  char* p = end;
  // Testing after the first digit makes zero come out as "0" rather than as an empty text.
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  const int length = static_cast<int>(end - p);
  // Source and target overlap for long numbers (20 digits start at offset 4), which memcpy would
  // not allow.
  std::memmove(buffer, p, length);
  return length;
}

// "%*llu" with the given width.
int put_number(std::uint64_t n, int width) {
  char buffer[24];
  const int length = format_decimal(n, buffer);
  return put_padded(buffer, length, width);
}

std::string decimal_text(std::uint64_t n) {
  char buffer[24];
  return std::string(buffer, format_decimal(n, buffer));
}

// Answers from the cache first and asks the account database once per id. An id without an account
// is cached too, as its decimal text. The returned reference holds until reset_display_state
// clears the map.
const std::string& user_text(uid_t uid) {
  auto found = user_names.find(uid);
  if (found != user_names.end()) return found->second;
  // getpwuid returns storage that a later call may overwrite, so the name is copied into the map
  // at once.
  const passwd* account = lister_options.numeric_ids ? nullptr : getpwuid(uid);
  return user_names.emplace(uid, account ? account->pw_name : decimal_text(uid)).first->second;
}

// Works as user_text does, with the group database. The cached texts depend on numeric_ids, which
// is settled before a run lists anything; the caches are emptied between runs so that names and
// numbers do not mix.
const std::string& group_text(gid_t gid) {
  auto found = group_names.find(gid);
  if (found != group_names.end()) return found->second;
  const group* entry = lister_options.numeric_ids ? nullptr : getgrgid(gid);
  return group_names.emplace(gid, entry ? entry->gr_name : decimal_text(gid)).first->second;
}

// Older than 182 days; a time in the future is never old.
bool is_old(time_t seconds) {
  // The limit is added to the file's time, which can overflow for a time near the end of time_t's
  // range. Such a time lies far in the future and counts as recent. An age of 15724799 seconds is
  // still recent, 15724800 is old.
  time_t limit;
  if (__builtin_add_overflow(seconds, recent_limit, &limit)) return false;
  return limit < std::time(nullptr);
}

// ctime's text ("Wed Jun 30 21:49:08 1993\n") for a broken-down time, or
// null where ctime fails: a year past what an int holds. Years of five or
// more digits, and negative ones, are rendered in full as ctime renders them
// (asctime_r would refuse them for its 26 bytes).
const char* render_asctime(const tm& t, char (&text)[64]) {
  // Three letters per name without separators, so name n starts at offset 3 * n: tm_wday 3 gives
  // offset 9, "Wed".
  static constexpr char day_names[] = "SunMonTueWedThuFriSat";
  static constexpr char month_names[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // These ranges keep the two name lookups inside their tables and let each day and clock field
  // fit in two digits.
  const bool usual = t.tm_wday >= 0 && t.tm_wday < 7 && t.tm_mon >= 0 && t.tm_mon < 12 &&
                     t.tm_mday >= 0 && t.tm_mday <= 99 && t.tm_hour >= 0 && t.tm_hour <= 99 &&
                     t.tm_min >= 0 && t.tm_min <= 99 && t.tm_sec >= 0 && t.tm_sec <= 99;
  if (t.tm_year > INT_MAX - 1900) return nullptr;
  if (!usual) return std::asctime(&t);  // the library's own text for the odd cases
  // Widened before the addition, so that neither the sum nor the negation further down can
  // overflow an int.
  const long long year = 1900LL + t.tm_year;
  auto two_digits = [](char* at, int n) {
    at[0] = static_cast<char>('0' + n / 10);
    at[1] = static_cast<char>('0' + n % 10);
  };
  // The parts up to the year sit at fixed offsets that print_time relies on: month at 4, day at 8,
  // clock at 11, year at 20.
  std::memcpy(text, day_names + 3 * t.tm_wday, 3);
  text[3] = ' ';
  std::memcpy(text + 4, month_names + 3 * t.tm_mon, 3);
  text[7] = ' ';  // "%3d": the day, right-aligned in three
  text[8] = t.tm_mday >= 10 ? static_cast<char>('0' + t.tm_mday / 10) : ' ';
  text[9] = static_cast<char>('0' + t.tm_mday % 10);
  text[10] = ' ';
  two_digits(text + 11, t.tm_hour);
  text[13] = ':';
  two_digits(text + 14, t.tm_min);
  text[16] = ':';
  two_digits(text + 17, t.tm_sec);
  text[19] = ' ';
  char digits[24];
  // The digits are made from the magnitude and the sign is written separately. A year has at most
  // ten digits here, so sign, digits, newline and NUL end well inside the 64 bytes.
  const int length = format_decimal(static_cast<std::uint64_t>(year < 0 ? -year : year), digits);
  char* p = text + 20;
  if (year < 0) *p++ = '-';
  std::memcpy(p, digits, length);
  p += length;
  *p++ = '\n';
  *p = '\0';
  return text;
}

// Entries of one directory often share their times; the last rendering is
// kept. Cleared with the other per-run state.
struct RenderedTime {
  // A separate flag is needed because 0 seconds is a real time, the epoch, and cannot stand for
  // "nothing cached".
  bool valid = false;
  time_t seconds = 0;
  // Points into buffer, at the library's own text, or is null when the time cannot be rendered.
  // Because it may point into its own object, a RenderedTime must not be copied or moved while in
  // use.
  const char* text = nullptr;
  char buffer[64];
};
RenderedTime last_rendered_time;

// ctime's text for a time, through the reentrant calls: ctime's localtime
// rereads the zone file's status for every call.
const char* ctime_text(time_t seconds) {
  RenderedTime& last = last_rendered_time;
  // A failed rendering is answered from here as well, as null, without being tried again.
  if (last.valid && last.seconds == seconds) return last.text;
  tm broken{};
  // localtime_r is not required to read the zone setting itself, so lister_main calls tzset before
  // any time is rendered.
  last.text = localtime_r(&seconds, &broken) ? render_asctime(broken, last.buffer) : nullptr;
  last.seconds = seconds;
  last.valid = true;
  return last.text;
}

bool is_device(mode_t mode) { return S_ISBLK(mode) || S_ISCHR(mode); }

// Converts 512-byte blocks to the listing's unit, rounding up: 5 blocks with a unit of 2 give (5 +
// 1) / 2 = 3. The unit must not be zero; derive_traversal_options sets it for long listings and
// for block counts, the cases that get here.
std::uint64_t rounded_blocks(const struct stat& status) {
  const std::uint64_t unit = lister_options.block_size;
  return (static_cast<std::uint64_t>(status.st_blocks) + unit - 1) / unit;
}

// Rounds the sum once, not each entry. Two files of 3 blocks show as 2 each, but their total is 6
// / 2 = 3.
unsigned long rounded_total(const ListerDisplay& display) {
  const unsigned long unit = lister_options.block_size;
  return (display.block_total + unit - 1) / unit;
}

bool shows_total(const ListerDisplay& display) {
  return !display.is_operand_list && (lister_options.long_format || lister_options.show_blocks);
}

// Walks the list in its link order and skips marked entries. The marks come from display_entries,
// so this gives the right answer only after its measuring pass.
template <typename Visit>
void for_each_shown(const ListerDisplay& display, Visit visit) {
  for (const FTSENT* entry = display.list; entry != nullptr; entry = entry->fts_link) {
    if (!is_not_printed(entry)) visit(entry);
  }
}

// The width covers an entry and the gap after it; the count is the number of columns in a line.
struct ColumnLayout {
  int width = 0;
  int count = 0;
};

// Fits the entries into columns across terminal_width; when not even two fit,
// prints the list one name a line and returns false.
bool compute_columns(const ListerDisplay& display, ColumnLayout& layout) {
  const ListerOptions& o = lister_options;
  long long width = display.max_name_length;
  if (o.show_inode) width += display.inode_width + 1;
  if (o.show_blocks) width += display.block_width + 1;
  if (o.type_indicator || o.slash_directories) width += 1;
  // One space separates neighbouring columns. The last column needs none, which is why one is also
  // added to the terminal width below.
  width += 1;
  const long long available = static_cast<long long>(o.terminal_width) + 1;
  // A zero or negative terminal width also ends here, since width is at least 1. Past this test
  // count is at least 2, so the division by it is sound. The caller has nothing left to print
  // after false.
  if (available < 2 * width) {
    for_each_shown(display, [&](const FTSENT* entry) {
      print_entry(entry, display.inode_width, display.block_width);
      put_char('\n');
    });
    return false;
  }
  const long long count = available / width;
  layout.count = static_cast<int>(count);
  // Spare room is shared among the columns. With a terminal width of 80 and names up to 11
  // characters, width is 12, count is 81 / 12 = 6 and each column becomes 81 / 6 = 13 wide.
  layout.width = static_cast<int>(available / count);
  return true;
}

// Takes the shown entries into column_entries; false if memory ran out.
bool gather_column_entries(const ListerDisplay& display) {
  try {
    // Reserving for entry_count, the number of shown entries, keeps the push_back calls below from
    // allocating, so a failure can happen only inside this try block.
    if (column_entries.capacity() < static_cast<size_t>(display.entry_count)) {
      column_entries.reserve(display.entry_count);
    }
  } catch (const std::exception&) {
    return false;
  }
  column_entries.clear();
  for_each_shown(display, [](const FTSENT* entry) { column_entries.push_back(entry); });
  return true;
}

// Counts the list, attaches owner texts to the shown entries of a long
// listing and measures everything the formats align on.
class ListMeasure {
 public:
  // Writes its results into the caller's display and owns the texts that entries point to in a
  // long listing, so it must live until the list has been printed.
  explicit ListMeasure(ListerDisplay& display) : display_(display) {}

  // Must be called once for each shown entry. The status fields are read only when need_status is
  // set, as fts may have been told to leave them out. False means memory ran out, and the caller
  // then gives up the list.
  bool add_shown(FTSENT* entry, bool need_status) {
    const ListerOptions& o = lister_options;
    display_.max_name_length =
        std::max(display_.max_name_length, static_cast<int>(entry->fts_namelen));
    if (need_status) {
      const struct stat& status = *entry->fts_statp;
      max_blocks_ = std::max<std::uint64_t>(max_blocks_, status.st_blocks);
      max_inode_ = std::max<std::uint64_t>(max_inode_, status.st_ino);
      max_links_ = std::max<std::uint64_t>(max_links_, status.st_nlink);
      max_size_ = std::max<std::int64_t>(max_size_, status.st_size);
      display_.block_total += status.st_blocks;
    }
    if (o.long_format && !attach_owner_names(entry)) return false;
    ++display_.entry_count;
    return true;
  }

  // Needs the length of the whole list, hidden entries included, before the first add_shown.
  // Growing the vector later would move its elements and leave earlier fts_pointer values
  // dangling.
  void reserve_owner_names(size_t count) { owner_names_.reserve(count); }

  void finish() {
    // Measured on the raw 512-byte counts. Rounding to a larger unit cannot make a number longer,
    // so the printed counts fit.
    display_.block_width = decimal_width(max_blocks_);
    display_.inode_width = decimal_width(max_inode_);
    display_.links_width = decimal_width(max_links_);
    display_.size_width = decimal_width(max_size_ < 0 ? 0 : max_size_);
    display_.flags_width = lister_options.flags_column ? 1 : 0;
  }

 private:
  bool attach_owner_names(FTSENT* entry) {
    const struct stat& status = *entry->fts_statp;
    try {
      const std::string& user = user_text(status.st_uid);
      const std::string& group = group_text(status.st_gid);
      // Borrows the cached strings rather than copying them; the caches are not cleared while a
      // list is being printed.
      owner_names_.push_back(EntryOwnerNames{user.c_str(), group.c_str(),
                                             lister_options.flags_column ? "-" : nullptr});
      display_.user_width = std::max(display_.user_width, static_cast<int>(user.size()));
      display_.group_width = std::max(display_.group_width, static_cast<int>(group.size()));
    } catch (const std::bad_alloc&) {
      return false;
    }
    entry->fts_pointer = &owner_names_.back();
    // One device in the list is enough to widen the size column for all its lines.
    if (is_device(status.st_mode)) display_.has_devices = true;
    return true;
  }

  ListerDisplay& display_;
  std::vector<EntryOwnerNames> owner_names_;  // reserved up front: pointers stay valid
  std::uint64_t max_blocks_ = 0;
  std::uint64_t max_inode_ = 0;
  std::uint64_t max_links_ = 0;
  std::int64_t max_size_ = 0;
};

// Valid only for shown entries of a long listing while display_entries is printing them; at other
// times the pointer is null.
const EntryOwnerNames& owner_names(const FTSENT* entry) {
  return *static_cast<const EntryOwnerNames*>(entry->fts_pointer);
}

// Follows the same choice as the time sort, so -c and -u change the time shown even when the list
// is sorted by name.
const timespec& listed_time(const struct stat& status) {
  switch (lister_options.time_field) {
    case TimeField::access:
      return status.st_atim;
    case TimeField::status_change:
      return status.st_ctim;
    case TimeField::modification:
      break;
  }
  return status.st_mtim;
}

void print_size_column(const ListerDisplay& display, const struct stat& status) {
  if (is_device(status.st_mode)) {
    // Device 8, 1 prints as "  8,   1 ". printf and the unlocked calls share stdout's buffer, so
    // their output stays in order.
    std::printf("%3u, %3u ", major(status.st_rdev), minor(status.st_rdev));
    return;
  }
  // The size then lines up with the nine characters of "%3u, %3u ".
  if (display.has_devices) put_padded("", 0, 8 - display.size_width);
  // With a size_width of 5 beside devices, 3 spaces, 5 digits and the final space make nine
  // characters. A size_width above 8 makes the padding negative, which writes nothing.
  put_number(static_cast<std::uint64_t>(status.st_size), display.size_width);
  put_char(' ');
}

void print_long_line(const ListerDisplay& display, const FTSENT* entry) {
  const ListerOptions& o = lister_options;
  const struct stat& status = *entry->fts_statp;
  if (o.show_inode) {
    put_number(status.st_ino, display.inode_width);
    put_char(' ');
  }
  if (o.show_blocks) {
    put_number(rounded_blocks(status), display.block_width);
    put_char(' ');
  }
  char mode[12];
  format_mode(status.st_mode, mode);
  // The eleventh character is itself a space, so two spaces separate the mode from the link count.
  put_bytes(mode, 11);
  put_char(' ');
  put_number(status.st_nlink, display.links_width);
  put_char(' ');
  const EntryOwnerNames& names = owner_names(entry);
  // Negative widths align names on the left, while the numeric columns align on the right.
  put_padded(names.user, static_cast<int>(std::strlen(names.user)), -display.user_width);
  put_bytes("  ", 2);
  put_padded(names.group, static_cast<int>(std::strlen(names.group)), -display.group_width);
  put_bytes("  ", 2);
  if (o.flags_column) {
    put_padded(names.flags, 1, -display.flags_width);
    put_char(' ');
  }
  print_size_column(display, status);
  print_time(listed_time(status).tv_sec);
  print_name(entry->fts_name);
  if (o.type_indicator) {
    print_type_char(status.st_mode);
  } else if (o.slash_directories && S_ISDIR(status.st_mode)) {
    put_char('/');
  }
  if (S_ISLNK(status.st_mode)) print_link_target(entry);
  put_char('\n');
}

}  // namespace

// Counts digits by repeated division; 0 and 9 give 1, 10 gives 2.
int decimal_width(std::uint64_t n) {
  int width = 1;
  while (n >= 10) {
    n /= 10;
    ++width;
  }
  return width;
}

// Must run before each new run: column_entries may still hold pointers into a closed fts walk, the
// zone may have changed since the last rendering, and the name texts depend on that run's options.
void reset_display_state() {
  column_entries.clear();
  last_rendered_time.valid = false;
  user_names.clear();
  group_names.clear();
}

// Works in two passes: the first marks what is not shown and measures the rest, the second prints
// through the chosen format. A null list, as from an empty directory, prints nothing.
void display_entries(const FTSENT* parent, FTSENT* list) {
  if (list == nullptr) return;
  ListerOptions& o = lister_options;
  const bool need_status = o.show_inode || o.long_format || o.show_blocks;

  ListerDisplay display;
  display.list = list;
  display.is_operand_list = parent == nullptr;
  // Declared at this level so that the owner texts it holds outlive the print call below.
  ListMeasure measure(display);
  if (o.long_format) {
    size_t length = 0;
    for (const FTSENT* entry = list; entry != nullptr; entry = entry->fts_link) ++length;
    try {
      measure.reserve_owner_names(length);
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "malloc: %s", std::strerror(ENOMEM));
      o.exit_status = 1;
      return;
    }
  }

  for (FTSENT* entry = list; entry != nullptr; entry = entry->fts_link) {
    // Every entry starts out as shown and without owner texts; the checks below then mark those to
    // be left out.
    entry->fts_number = 0;
    entry->fts_pointer = nullptr;
    // An entry without usable status, such as an operand that does not exist, is reported and left
    // out, while the rest of the list still goes on.
    if (entry->fts_info == FTS_ERR || entry->fts_info == FTS_NS) {
      std::fprintf(stderr, "%s: %s\n", entry->fts_name, std::strerror(entry->fts_errno));
      entry->fts_number = 1;
      o.exit_status = 1;
      continue;
    }
    // A directory named as an operand is left to the fts walk, which lists its contents as a
    // section of its own.
    const bool directory_operand =
        parent == nullptr && entry->fts_info == FTS_D && !o.directories_as_files;
    // The dot rule applies to directory contents only: an operand such as ".profile" was asked for
    // by name and is shown.
    const bool hidden_entry = parent != nullptr && entry->fts_name[0] == '.' && !o.show_dot_entries;
    if (directory_operand || hidden_entry) {
      entry->fts_number = 1;
      continue;
    }
    if (!measure.add_shown(entry, need_status)) {
      std::fprintf(stderr, "malloc: %s", std::strerror(ENOMEM));
      o.exit_status = 1;
      return;
    }
  }
  // Leaving before listed_something is set matters when all operands are directories: the first
  // section then gets no blank line above it. It also means a directory with nothing to show
  // prints no total line.
  if (display.entry_count == 0) return;

  measure.finish();
  o.print(display);
  o.listed_something = true;
  // The owner texts are destroyed with measure on return, so no entry may keep a pointer to them.
  for (FTSENT* entry = list; entry != nullptr; entry = entry->fts_link) {
    entry->fts_pointer = nullptr;
  }
}

bool names_in_reply_lines = false;

void print_path(const char* text) {
  if (!names_in_reply_lines) {
    put_bytes(text, std::strlen(text));
    return;
  }
  for (; *text != '\0'; ++text) {
    if (*text == '\r') {
      put_char('\r');
      put_char('\0');
    } else {
      put_char(*text == '\n' ? '\0' : *text);
    }
  }
}

int print_name(const char* text) {
  const size_t length = std::strlen(text);
  if (!lister_options.replace_nonprintable) {
    print_path(text);
    return static_cast<int>(length);
  }
  for (size_t i = 0; i < length; ++i) {
    // Through unsigned char, bytes from 0x80 up compare as large values whether or not plain char
    // is signed.
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    put_char(byte >= 0x20 && byte <= 0x7e ? static_cast<char>(byte) : '?');
  }
  return static_cast<int>(length);
}

// Returns the number of characters written, 0 or 1. File kinds are tested before the execute bits
// because directories and links usually carry those bits too.
int print_type_char(mode_t mode) {
  char indicator;
  if (S_ISDIR(mode)) {
    indicator = '/';
  } else if (S_ISLNK(mode)) {
    indicator = '@';
  } else if (S_ISSOCK(mode)) {
    indicator = '=';
  } else if (S_ISFIFO(mode)) {
    indicator = '|';
  } else if ((mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
    indicator = '*';
  } else {
    return 0;
  }
  put_char(indicator);
  return 1;
}

// Returns the full printed width, which the column formats subtract from the column width. Any
// part added here must also be allowed for in compute_columns, or columns will run into each
// other.
int print_entry(const FTSENT* entry, int inode_width, int block_width) {
  const ListerOptions& o = lister_options;
  int printed = 0;
  if (o.show_inode) {
    printed += put_number(entry->fts_statp->st_ino, inode_width);
    put_char(' ');
    ++printed;
  }
  if (o.show_blocks) {
    printed += put_number(rounded_blocks(*entry->fts_statp), block_width);
    put_char(' ');
    ++printed;
  }
  printed += print_name(entry->fts_name);
  if (o.type_indicator) {
    printed += print_type_char(entry->fts_statp->st_mode);
  } else if (o.slash_directories && S_ISDIR(entry->fts_statp->st_mode)) {
    put_char('/');
    ++printed;
  }
  return printed;
}

// The caller's array must hold 12 bytes. A file kind outside the tested ones keeps the '?'.
void format_mode(mode_t mode, char text[12]) {
  char type = '?';
  if (S_ISREG(mode))
    type = '-';
  else if (S_ISDIR(mode))
    type = 'd';
  else if (S_ISBLK(mode))
    type = 'b';
  else if (S_ISCHR(mode))
    type = 'c';
  else if (S_ISLNK(mode))
    type = 'l';
  else if (S_ISFIFO(mode))
    type = 'p';
  else if (S_ISSOCK(mode))
    type = 's';
  text[0] = type;

  // Read and write letters, then the execute letter that may carry a
  // special bit: lower case when execute is also set, upper case when not.
  struct Triplet {
    mode_t read, write, execute, special;
    char special_letter;
  };
  static constexpr Triplet triplets[] = {
      {S_IRUSR, S_IWUSR, S_IXUSR, S_ISUID, 's'},
      {S_IRGRP, S_IWGRP, S_IXGRP, S_ISGID, 's'},
      {S_IROTH, S_IWOTH, S_IXOTH, S_ISVTX, 't'},
  };
  char* p = text + 1;
  for (const Triplet& t : triplets) {
    *p++ = (mode & t.read) ? 'r' : '-';
    *p++ = (mode & t.write) ? 'w' : '-';
    // Mode 4755 gives "rwsr-xr-x", while 4644 gives "rwSr--r--": the capital shows that the
    // special bit is set without execute.
    const bool execute = (mode & t.execute) != 0;
    if (mode & t.special) {
      *p++ = execute ? t.special_letter : static_cast<char>(t.special_letter - 'a' + 'A');
    } else {
      *p++ = execute ? 'x' : '-';
    }
  }
  text[10] = ' ';
  text[11] = '\0';
}

void print_time(time_t seconds) {
  const char* text = ctime_text(seconds);
  if (text == nullptr) {
    // ctime cannot render this time (the year overflows); keep the columns.
    text = "??? ??? ?? ??:??:?? ????\n";
  }
  // Cuts pieces from fixed offsets of the ctime text; the question-mark text above keeps the same
  // offsets, so both paths share this code.
  put_bytes(text + 4, 7);  // month, day, space
  if (lister_options.full_time) {
    put_bytes(text + 11, 13);  // hh:mm:ss and the year
  } else if (is_old(seconds)) {
    // A space and four year characters take the same five places as hh:mm, so "Jun 30  1993" lines
    // up with "Jun 30 21:49".
    put_char(' ');
    put_bytes(text + 20, 4);  // the year
  } else {
    put_bytes(text + 11, 5);  // hh:mm
  }
  put_char(' ');
}

void print_link_target(const FTSENT* entry) {
  char path[4096];
  // An operand's name is already usable as a path. Deeper entries need their parent's path in
  // front, which works because FTS_NOCHDIR keeps the working directory unchanged.
  if (entry->fts_level == 0) {
    std::snprintf(path, sizeof path, "%s", entry->fts_name);
  } else {
    std::snprintf(path, sizeof path, "%s/%s", entry->fts_parent->fts_accpath, entry->fts_name);
  }
  char target[4096];
  // readlink adds no NUL, so one byte is held back for it.
  const ssize_t length = readlink(path, target, sizeof target - 1);
  // A failure leaves exit_status alone, and the caller still ends the line.
  if (length == -1) {
    std::fprintf(stderr, "\nls: %s: %s\n", path, std::strerror(errno));
    return;
  }
  target[length] = '\0';
  put_bytes(" -> ", 4);
  print_name(target);
}

void print_single_column(const ListerDisplay& display) {
  for_each_shown(display, [&](const FTSENT* entry) {
    print_entry(entry, display.inode_width, display.block_width);
    put_char('\n');
  });
}

void print_columns(const ListerDisplay& display) {
  ColumnLayout layout;
  // False means the list has already been printed one name a line, without a total.
  if (!compute_columns(display, layout)) return;
  if (!gather_column_entries(display)) {
    std::fprintf(stderr, "realloci: %s \n", std::strerror(ENOMEM));
    print_single_column(display);
    return;
  }
  const int count = static_cast<int>(column_entries.size());
  // Rounds up: 10 entries in 4 columns need 3 rows. Row 0 then holds entries 0, 3, 6 and 9, row 1
  // holds 1, 4 and 7.
  const int rows = count / layout.count + (count % layout.count != 0 ? 1 : 0);
  if (shows_total(display)) std::printf("total %lu\n", rounded_total(display));
  for (int row = 0; row < rows; ++row) {
    int index = row;
    for (int in_row = 1;; ++in_row) {
      const int printed =
          print_entry(column_entries[index], display.inode_width, display.block_width);
      index += rows;
      // Leaving before the padding keeps spaces off the end of the line.
      if (index >= count || in_row >= layout.count) break;
      put_spaces(layout.width - printed);
    }
    put_char('\n');
  }
}

void print_across(const ListerDisplay& display) {
  ColumnLayout layout;
  if (!compute_columns(display, layout)) return;
  if (shows_total(display)) std::printf("total %lu\n", rounded_total(display));
  // Number of entries already on the current line; it restarts at 1 because the entry after a line
  // break is printed at once.
  int column = 0;
  for_each_shown(display, [&](const FTSENT* entry) {
    if (column >= layout.count) {
      put_char('\n');
      column = 1;
    } else {
      ++column;
    }
    const int printed = print_entry(entry, display.inode_width, display.block_width);
    // The last column is not padded. The final entry of a short line is, as the visitor cannot
    // tell that no more follow.
    if (column < layout.count && printed < layout.width) put_spaces(layout.width - printed);
  });
  put_char('\n');
}

void print_stream(const ListerDisplay& display) {
  const ListerOptions& o = lister_options;
  // Room for what print_entry may add around a name, so the fit test can be made before the entry
  // is printed.
  const long long extra = (o.show_inode ? display.inode_width + 1 : 0) +
                          (o.show_blocks ? display.block_width + 1 : 0) +
                          (o.type_indicator ? 1 : 0);
  long long count = 0;
  for_each_shown(display, [&](const FTSENT* entry) {
    // The separator goes between names only: ", " or, when the next name
    // would reach the width, "," and a line break.
    if (count > 0) {
      put_char(',');
      count += 2;
      // The test is strict: at a width of 80 with count at 72, a plain name of 7 characters stays
      // on the line and one of 8 starts a new one.
      if (count + extra + entry->fts_namelen < o.terminal_width) {
        put_char(' ');
      } else {
        put_char('\n');
        count = 0;
      }
    }
    count += print_entry(entry, display.inode_width, display.block_width);
  });
  put_char('\n');
}

void print_long(const ListerDisplay& display) {
  // Operands do not form one directory, so a sum over them is not printed.
  if (!display.is_operand_list) std::printf("total %lu\n", rounded_total(display));
  for_each_shown(display, [&](const FTSENT* entry) { print_long_line(display, entry); });
}

}  // namespace wharfd::ls
