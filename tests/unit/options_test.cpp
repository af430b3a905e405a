// The command-line options and the settings they fill.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <vector>

#include "server/settings.h"

namespace wharfd::server {
namespace {

Settings parse(std::vector<std::string> args) {
  settings = Settings{};
  std::vector<char*> argv;
  std::string name = "wharfd";
  argv.push_back(name.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int first = parse_command_line(static_cast<int>(argv.size() - 1), argv.data());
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
  EXPECT_EQ(s.default_timeout, 900);
  EXPECT_EQ(s.max_timeout, 7200);
  EXPECT_EQ(s.default_umask, 027u);
  EXPECT_EQ(s.auth_method, AuthMethod::default_method);
  EXPECT_FALSE(s.non_rfc2577);
}

TEST(Options, FlagsAndCounters) {
  Settings s = parse({"-A", "-D", "-d", "-q", "-l", "--logging", "--non-rfc2577", "-4", "-6"});
  EXPECT_TRUE(s.anonymous_only && s.daemon_mode && s.debug && s.hide_version && s.non_rfc2577);
  EXPECT_EQ(s.logging, 2);
  EXPECT_EQ(s.address_family, AF_INET6);  // the last of -4/-6 wins
  EXPECT_EQ(parse({"-6", "-4"}).address_family, AF_INET);
}

TEST(Options, TimeoutsAdjustEachOtherInOrder) {
  struct Case {
    std::vector<std::string> args;
    int timeout, max;
  } cases[] = {
      {{"-t", "100", "-T", "50"}, 50, 50},
      {{"-T", "50", "-t", "100"}, 100, 100},
      {{"-t", "10000"}, 10000, 10000},
      {{"-T", "60"}, 60, 60},
      {{"-t", "abc"}, 0, 7200},
      {{"-t", "-5"}, 0, 7200},  // negative: no idle limit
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
  for (const char* bad : {"8", "02x", "-1"}) {
    EXPECT_EXIT(parse({"-u", bad}), ::testing::ExitedWithCode(64), "bad value for -u") << bad;
  }
}

TEST(Options, AuthIsCaseInsensitiveAndIgnoresUnknownMethods) {
  EXPECT_EQ(parse({"-a", "PAM"}).auth_method, AuthMethod::pam);
  EXPECT_EQ(parse({"--auth=pam", "-a", "Default"}).auth_method, AuthMethod::default_method);
  EXPECT_EQ(parse({"-a", "pam", "-a", "kerberos"}).auth_method, AuthMethod::pam);
}

TEST(Options, FailDelayTakesDecimalSecondsUpToAnHour) {
  EXPECT_EQ(parse({}).fail_delay_ms, 0);
  EXPECT_EQ(parse({"--fail-delay=2"}).fail_delay_ms, 2000);
  EXPECT_EQ(parse({"--fail-delay", "0.25"}).fail_delay_ms, 250);
  EXPECT_EQ(parse({"--fail-delay=3600"}).fail_delay_ms, 3600000);
  for (const char* bad : {"--fail-delay=-1", "--fail-delay=2s", "--fail-delay=", "--fail-delay=3601",
                          "--fail-delay=nan"})
    EXPECT_EXIT(parse({bad}), ::testing::ExitedWithCode(64), "") << bad;
}

TEST(Options, PidFile) {
  EXPECT_EQ(parse({"--pidfile=/tmp/x.pid"}).pid_file, "/tmp/x.pid");
  EXPECT_EQ(parse({"-p/tmp/y.pid"}).pid_file, "/tmp/y.pid");
  EXPECT_EQ(parse({"-p"}).pid_file, "/var/run/wharfd.pid");  // no value keeps the default
}

TEST(Options, UnknownOptionExits64) {
  EXPECT_EXIT(parse({"--frobnicate"}), ::testing::ExitedWithCode(64), "");
  EXPECT_EXIT(parse({"-t"}), ::testing::ExitedWithCode(64), "requires an argument");
}

}  // namespace
}  // namespace wharfd::server
