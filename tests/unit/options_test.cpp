// The command-line options and the settings they fill.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <vector>

#include "server/settings.h"

namespace wharfd::server {
namespace {

// Feeds the command-line parser argument lists built in the test and checks the settings that come
// out. Each call of parse starts from fresh settings, builds a C-style argv, expects the parser to
// use up the whole line and returns a copy of the result, so cases can follow one another without
// carrying values over. Bad input makes the parser end the process, so those cases run as death
// tests that expect exit status 64 and, where a pattern is given, a message.
Settings parse(std::vector<std::string> args) {
  // The parser writes to the global settings. Without this reset, a second parse in the same test
  // would start from the values of the first.
  settings = Settings{};
  std::vector<char*> argv;
  std::string name = "wharfd";
  argv.push_back(name.data());
  // The loop takes references because argv must point into the strings held by args, which outlive
  // the call; pointers into copies would dangle.
  for (std::string& a : args) argv.push_back(a.data());
  // The null ends argv as C programs expect. It is not part of argc, hence the size() - 1 below.
  argv.push_back(nullptr);
  int first = parse_command_line(static_cast<int>(argv.size() - 1), argv.data());
  // The return value is compared with argc, so no word may be left over: {"-t", "100"} gives argc
  // 3 and must return 3.
  EXPECT_EQ(first, static_cast<int>(argv.size() - 1));
  return settings;
}

TEST(Options, Defaults) {
  Settings s = parse({});
  EXPECT_FALSE(s.anonymous_only);
  EXPECT_FALSE(s.daemon_mode);
  EXPECT_EQ(s.address_family, 0);
  EXPECT_EQ(s.logging, 0);
  EXPECT_EQ(s.pid_file, "/var/run/wharfd.pid");
  // The timeout cases further down start from these two values, 900 and 7200.
  EXPECT_EQ(s.default_timeout, 900);
  EXPECT_EQ(s.max_timeout, 7200);
  EXPECT_EQ(s.default_umask, 027u);
  EXPECT_EQ(s.auth_method, AuthMethod::default_method);
  EXPECT_FALSE(s.non_rfc2577);
}

TEST(Options, FlagsAndCounters) {
  Settings s = parse({"-A", "-D", "-d", "-q", "-l", "--logging", "--non-rfc2577", "-4", "-6"});
  EXPECT_TRUE(s.anonymous_only && s.daemon_mode && s.debug && s.hide_version && s.non_rfc2577);
  // The short and the long form raise the same counter, one step each.
  EXPECT_EQ(s.logging, 2);
  EXPECT_EQ(s.address_family, AF_INET6);  // the last of -4/-6 wins
  EXPECT_EQ(parse({"-6", "-4"}).address_family, AF_INET);
}

TEST(Options, TimeoutsAdjustEachOtherInOrder) {
  // The later option moves the other limit when the two would conflict. With -t 100 -T 50, the
  // maximum of 50 pulls the timeout down to 50. With -T 50 -t 100, the default 900 first drops to
  // 50, then the timeout of 100 lifts the maximum to 100. A lone -t 10000 lifts the maximum from
  // 7200 in the same way.
  struct Case {
    std::vector<std::string> args;
    int timeout, max;
  } cases[] = {
      {{"-t", "100", "-T", "50"}, 50, 50},
      {{"-T", "50", "-t", "100"}, 100, 100},
      {{"-t", "10000"}, 10000, 10000},
      {{"-T", "60"}, 60, 60},
      {{"-t", "0"}, 0, 7200},  // no idle limit
      {{"-t", "2147483647"}, 2147483647, 2147483647},
  };
  for (const Case& c : cases) {
    Settings s = parse(c.args);
    EXPECT_EQ(s.default_timeout, c.timeout) << c.args[0] << c.args[1];
    EXPECT_EQ(s.max_timeout, c.max) << c.args[0] << c.args[1];
  }
}

TEST(Options, UmaskIsOctal) {
  EXPECT_EQ(parse({"-u", "022"}).default_umask, 022u);
  EXPECT_EQ(parse({"--umask=7"}).default_umask, 7u);
  // 0777 is the largest mask accepted; octal 1000, one more, is among the bad values below.
  EXPECT_EQ(parse({"-u", "0777"}).default_umask, 0777u);
}

TEST(Options, AuthIsCaseInsensitive) {
  EXPECT_EQ(parse({"-a", "PAM"}).auth_method, AuthMethod::pam);
  // A later --auth or -a replaces the earlier one, whichever spelling is used.
  EXPECT_EQ(parse({"--auth=pam", "-a", "Default"}).auth_method, AuthMethod::default_method);
}

// A value that is not all of what the option takes must not pass for a
// default: a typo in -a would otherwise turn PAM off, one in -t the limit.
TEST(Options, BadValuesAreUsageErrors) {
  // Several rows sit just past a limit: 2147483648 is one more than the largest timeout accepted
  // above, and port 65536 one more than the largest port. Others put a blank, a sign or a unit
  // around a good number, which has to be refused as a whole and not read up to the odd character.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-u", "8"}, "bad value for -u"},
      {{"-u", "02x"}, "bad value for -u"},
      {{"-u", "-1"}, "bad value for -u"},
      {{"-u", ""}, "bad value for -u"},
      {{"-u", "1000"}, "bad value for -u"},
      {{"-t", "abc"}, "bad value for -t"},
      {{"-t", "-5"}, "bad value for -t"},
      {{"-t", "10s"}, "bad value for -t"},
      {{"-t", " 10"}, "bad value for -t"},
      {{"-t", "+10"}, "bad value for -t"},
      {{"-t", "2147483648"}, "bad value for -t"},
      {{"-T", ""}, "bad value for -T"},
      {{"-T", "99999999999999999999"}, "bad value for -T"},
      {{"-a", "kerberos"}, "bad value for -a"},
      {{"-a", "pam "}, "bad value for -a"},
      {{"--passive-ports=1000"}, "bad value for --passive-ports"},
      {{"--passive-ports=2000-1000"}, "bad value for --passive-ports"},
      {{"--passive-ports=0-10"}, "bad value for --passive-ports"},
      {{"--passive-ports=1000-65536"}, "bad value for --passive-ports"},
      {{"--passive-ports=-1000"}, "bad value for --passive-ports"},
      {{"--passive-ports=1000-2000x"}, "bad value for --passive-ports"},
      {{"--passive-address=203.0.113"}, "bad value for --passive-address"},
      {{"--passive-address=::1"}, "bad value for --passive-address"},
      {{"--passive-address=ftp.example.org"}, "bad value for --passive-address"},
      {{"--data-timeout=5m"}, "bad value for --data-timeout"},
      {{"--data-timeout=-1"}, "bad value for --data-timeout"},
      {{"--anonymous-write=uploads"}, "bad value for --anonymous-write"},
      {{"--anonymous-write=ALL"}, "bad value for --anonymous-write"},
      {{"--xferlog="}, "bad value for --xferlog"},
  };
  // EXPECT_EXIT runs parse in a child process, so the parser's exit does not end the test run. The
  // message is a pattern looked for in the child's error output.
  for (const Case& c : cases) {
    EXPECT_EXIT(parse(c.args), ::testing::ExitedWithCode(64), c.message) << c.args[0];
  }
}

TEST(Options, SessionOptions) {
  Settings none = parse({});
  EXPECT_EQ(none.passive_port_min, 0);
  EXPECT_FALSE(none.passive_address);
  EXPECT_EQ(none.data_timeout, 0);
  EXPECT_EQ(none.anonymous_write, AnonymousWrite::all);
  EXPECT_EQ(none.xferlog_path, "");

  Settings s = parse({"--passive-ports=50000-50009", "--passive-address=203.0.113.5", "--data-timeout=30",
                      "--anonymous-write=upload", "--xferlog=/var/log/xferlog"});
  EXPECT_EQ(s.passive_port_min, 50000);
  EXPECT_EQ(s.passive_port_max, 50009);
  ASSERT_TRUE(s.passive_address);
  EXPECT_EQ(ntohl(s.passive_address->s_addr), 0xcb007105u);
  EXPECT_EQ(s.data_timeout, 30);
  EXPECT_EQ(s.anonymous_write, AnonymousWrite::upload);
  EXPECT_EQ(s.xferlog_path, "/var/log/xferlog");

  EXPECT_EQ(parse({"--passive-ports=21-21"}).passive_port_max, 21);  // one port
  EXPECT_EQ(parse({"--anonymous-write=none"}).anonymous_write, AnonymousWrite::none);
  EXPECT_EQ(parse({"--anonymous-write=upload", "--anonymous-write=all"}).anonymous_write, AnonymousWrite::all);
}

// The value is given in seconds and kept in milliseconds, so 0.25 becomes 250. 3600 is the last
// value accepted and 3601 is refused.
TEST(Options, FailDelayTakesDecimalSecondsUpToAnHour) {
  EXPECT_EQ(parse({}).fail_delay_ms, 0);
  EXPECT_EQ(parse({"--fail-delay=2"}).fail_delay_ms, 2000);
  EXPECT_EQ(parse({"--fail-delay", "0.25"}).fail_delay_ms, 250);
  EXPECT_EQ(parse({"--fail-delay=3600"}).fail_delay_ms, 3600000);
  // "nan" has its own row because every ordered comparison with NaN is false, so a plain range
  // check could let it through. The empty pattern matches any output; only the exit status counts
  // here.
  for (const char* bad : {"--fail-delay=-1", "--fail-delay=2s", "--fail-delay=", "--fail-delay=3601",
                          "--fail-delay=nan"})
    EXPECT_EXIT(parse({bad}), ::testing::ExitedWithCode(64), "") << bad;
}

TEST(Options, PidFile) {
  EXPECT_EQ(parse({"--pidfile=/tmp/x.pid"}).pid_file, "/tmp/x.pid");
  // The value of -p is optional, so it is given in the same word as the option.
  EXPECT_EQ(parse({"-p/tmp/y.pid"}).pid_file, "/tmp/y.pid");
  EXPECT_EQ(parse({"-p"}).pid_file, "/var/run/wharfd.pid");  // no value keeps the default
}

TEST(Options, DaemonListenerOptions) {
  Settings s = parse({"--listen=192.0.2.7:2121", "--listen=[2001:db8::7]", "--port=990", "--max-sessions=40",
                      "--max-per-address", "3"});
  // Repeated --listen options add up in the order given. The assertion stops the test before the
  // entries are indexed; the brackets around the IPv6 host are not kept.
  ASSERT_EQ(s.listen_addresses.size(), 2u);
  EXPECT_EQ(s.listen_addresses[0].host, "192.0.2.7");
  EXPECT_EQ(s.listen_addresses[0].port, "2121");
  EXPECT_EQ(s.listen_addresses[1].host, "2001:db8::7");
  EXPECT_EQ(s.listen_addresses[1].port, "");  // --port or the ftp port
  EXPECT_EQ(s.listen_port, "990");
  EXPECT_EQ(s.max_sessions, 40);
  EXPECT_EQ(s.max_per_address, 3);
  // Listener options alone do not switch the daemon on.
  EXPECT_FALSE(s.daemon_mode || s.foreground);

  // --foreground is the listener without the fork; a pid file only with -p.
  s = parse({"--foreground"});
  EXPECT_TRUE(s.daemon_mode && s.foreground && !s.pid_file_given);
  // A bare -p keeps the default path but still counts as asking for a pid file.
  EXPECT_TRUE(parse({"--foreground", "-p"}).pid_file_given);
  EXPECT_EQ(parse({}).max_sessions, 0);  // no limit unless asked
}

TEST(Options, DaemonListenerValuesAreChecked) {
  // An IPv6 address needs brackets, since its own colons would be confused with the one before the
  // port. The first row also checks that the rejected value is repeated in the message.
  struct Case {
    const char* option;
    const char* message;
  } cases[] = {
      {"--listen=localhost", "bad value for --listen: localhost"},
      {"--listen=2001:db8::7", "bad value for --listen"},
      {"--listen=192.0.2.7:0", "bad value for --listen"},
      {"--port=65536", "bad value for --port"},
      {"--port=21x", "bad value for --port"},
      {"--max-sessions=0", "bad value for --max-sessions"},
      {"--max-sessions=10k", "bad value for --max-sessions"},
      {"--max-per-address=-2", "bad value for --max-per-address"},
  };
  for (const Case& c : cases)
    EXPECT_EXIT(parse({c.option}), ::testing::ExitedWithCode(64), c.message) << c.option;
}

TEST(Options, UnknownOptionExits64) {
  EXPECT_EXIT(parse({"--frobnicate"}), ::testing::ExitedWithCode(64), "");
  // Here -t is the last word, so no value is left for it to take.
  EXPECT_EXIT(parse({"-t"}), ::testing::ExitedWithCode(64), "requires an argument");
}

}  // namespace
}  // namespace wharfd::server
