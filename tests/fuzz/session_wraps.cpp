// Link-time replacements (ld --wrap) for the targets that run sessions in
// the fuzzing process. Only these are replaced; every other call of the
// session is the server's own code.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "fuzz_support.h"
#include "server/session.h"

extern "C" {

[[noreturn]] void __real__exit(int status);
[[noreturn]] void __real_exit(int status);
char* __real__ZN6wharfd7command17read_control_lineEPcm(char* buffer, size_t limit);

// end_session's _exit: ends the session, not the fuzzer.
[[noreturn]] void __wrap__exit(int status) {
  if (wharfd::fuzz::session_running && getpid() == wharfd::fuzz::fuzzing_pid)
    throw wharfd::fuzz::SessionEnded{status & 0xff};
  __real__exit(status);
}

// A forked child (the lister) ends with exit() so that its buffered output
// is written; libFuzzer's and LeakSanitizer's exit handlers belong to the
// fuzzing process and must not run in the child (they would report the
// child's end as a crash and change its status).
[[noreturn]] void __wrap_exit(int status) {
  if (getpid() != wharfd::fuzz::fuzzing_pid && wharfd::fuzz::fuzzing_pid != 0) {
    std::fflush(nullptr);
    __real__exit(status);
  }
  __real_exit(status);
}

// wharfd::server::sleep_seconds: the delays after failed logins and between
// bind retries. Waiting would only slow the fuzzer down.
void __wrap__ZN6wharfd6server13sleep_secondsEj(unsigned) {}

// wharfd::server::sleep_until: the pacing of failed logins, as above.
void __wrap__ZN6wharfd6server11sleep_untilENSt6chrono10time_pointINS1_3_V212steady_clockENS1_8durationIlSt5ratioILl1ELl1000000000EEEEEE(
    std::chrono::steady_clock::time_point) {}

// wharfd::command::read_control_line: a serving process keeps the identity
// it was started with for good, logged in or not (a login or a change of
// user is a new process, made by the monitor); any change of its ids between
// two commands would be a way back to the privileges it gave up.
char* __wrap__ZN6wharfd7command17read_control_lineEPcm(char* buffer, size_t limit) {
  uid_t ids[3];
  getresuid(&ids[0], &ids[1], &ids[2]);
  for (int i = 0; i < 3; i++)
    if (ids[i] != wharfd::fuzz::session_uids[i])
      wharfd::fuzz::invariant_failed("the serving process's user ids changed between commands");
  return __real__ZN6wharfd7command17read_control_lineEPcm(buffer, limit);
}

}  // extern "C"
