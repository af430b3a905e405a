#include "transfer/mapping_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>

namespace wharfd::transfer {

namespace {

// One mapping is guarded at a time (a session sends one file at a time).
const char* guarded_start = nullptr;
size_t guarded_size = 0;
size_t page_size = 4096;
volatile sig_atomic_t cut_page = -1;  // page index; mappings stay below 8 MiB
struct sigaction previous_action;

void on_bus_error(int, siginfo_t* info, void*) {
  const char* address = static_cast<const char*>(info->si_addr);
  if (guarded_start != nullptr && address >= guarded_start && address < guarded_start + guarded_size) {
    const size_t page = static_cast<size_t>(address - guarded_start) / page_size;
    const size_t offset = page * page_size;
    void* replaced = ::mmap(const_cast<char*>(guarded_start + offset), guarded_size - offset, PROT_READ,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (replaced != MAP_FAILED) {
      if (cut_page < 0 || static_cast<sig_atomic_t>(page) < cut_page) cut_page = static_cast<sig_atomic_t>(page);
      return;  // the read is repeated and finds zeros
    }
  }
  // Not a fault this guard can mend: repeated under the default action, the
  // access ends the process as it would have without the guard.
  ::signal(SIGBUS, SIG_DFL);
}

}  // namespace

MappingGuard::MappingGuard(const char* start, size_t size) {
  const long page = ::sysconf(_SC_PAGESIZE);
  page_size = page > 0 ? static_cast<size_t>(page) : 4096;
  guarded_start = start;
  guarded_size = size;
  cut_page = -1;
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &previous_action);
}

MappingGuard::~MappingGuard() {
  ::sigaction(SIGBUS, &previous_action, nullptr);
  guarded_start = nullptr;
  guarded_size = 0;
}

int64_t MappingGuard::cut_offset() const {
  return cut_page < 0 ? -1 : static_cast<int64_t>(cut_page) * static_cast<int64_t>(page_size);
}

}  // namespace wharfd::transfer
