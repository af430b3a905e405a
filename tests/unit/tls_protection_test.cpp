// AUTH, PBSZ and PROT through the real lexer and grammar: every misuse gets
// its RFC 2228/4217 code, the commands stay unimplemented without TLS, and
// --tls-required refuses plain logins and clear data connections.
#include "tls/protection.h"

#include "command/command_table.h"
#include "command/grammar.h"
#include "command/help.h"
#include "command/lexer.h"
#include "control_fixture.h"
#include "tls/tls_settings.h"

namespace wharfd::tls {
namespace {

struct Dialogue {
  bool configured;           // TLS configured (the commands are offered)
  Requirement required;
  Protection state;          // as AUTH (and PBSZ) left it
  const char* client;        // command lines
  const char* server;        // every reply, the goodbye at the end included
};

class ProtectionTest : public testing::ControlFixture, public ::testing::WithParamInterface<Dialogue> {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    command::lexer = command::LexerContext{};
    tls_settings = TlsSettings{};
    protection = Protection{};
  }
  void TearDown() override {
    command::offer_security_commands(false);
    ControlFixture::TearDown();
  }
};

// The command loop of a session: a line the lexer abandons (an
// unimplemented command) is followed by the next one.
[[noreturn]] void serve() {
  for (;;) {
    try {
      command::parse_commands();
    } catch (const command::LineAbandoned&) {
    }
  }
}

constexpr const char* goodbye = "221 You could at least say goodbye.\r\n";

TEST_P(ProtectionTest, RepliesInOrder) {
  const Dialogue& d = GetParam();
  command::offer_security_commands(d.configured);
  tls_settings.required = d.required;
  protection = d.state;
  client_sends(d.client);
  client_ends();
  EXPECT_EXIT(serve(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(server_wrote(), std::string(d.server) + goodbye) << d.client;
}

constexpr Protection plain{false, false, false};
constexpr Protection after_auth{true, false, false};
constexpr Protection after_pbsz{true, true, false};

INSTANTIATE_TEST_SUITE_P(
    Rfc4217, ProtectionTest,
    ::testing::Values(
        // Without TLS configured nothing changes.
        Dialogue{false, Requirement::none, plain, "AUTH TLS\r\nPBSZ 0\r\nPROT P\r\n",
                 "502 AUTH command not implemented.\r\n502 PBSZ command not implemented.\r\n"
                 "502 PROT command not implemented.\r\n"},
        // Out of order, or an unknown mechanism, on the clear connection.
        Dialogue{true, Requirement::none, plain, "PBSZ 0\r\nPROT P\r\nAUTH\r\nAUTH KERBEROS_V4\r\nAUTH\r\n",
                 "503 PBSZ needs a protected control connection (AUTH TLS first).\r\n"
                 "503 PROT needs PBSZ first.\r\n501 AUTH needs a mechanism (TLS).\r\n"
                 "504 AUTH KERBEROS_V4 not supported; use AUTH TLS.\r\n501 AUTH needs a mechanism (TLS).\r\n"},
        // After AUTH: a second AUTH, PROT before PBSZ, bad sizes.
        Dialogue{true, Requirement::none, after_auth, "AUTH TLS\r\nAuth ssl\r\nPROT P\r\nPBSZ\r\nPBSZ 1x\r\nPBSZ 1024\r\n",
                 "503 The control connection is already protected.\r\n"
                 "503 The control connection is already protected.\r\n503 PROT needs PBSZ first.\r\n"
                 "501 PBSZ needs a decimal buffer size.\r\n501 PBSZ needs a decimal buffer size.\r\n200 PBSZ=0\r\n"},
        // After PBSZ: the levels.
        Dialogue{true, Requirement::none, after_pbsz, "PROT S\r\nPROT E\r\nPROT X\r\nPROT\r\nPROT PP\r\nprot p\r\nPROT C\r\n",
                 "536 PROT S not supported by TLS.\r\n536 PROT E not supported by TLS.\r\n504 PROT X unknown.\r\n"
                 "501 PROT needs one of C or P.\r\n501 PROT needs one of C or P.\r\n200 PROT now Private.\r\n"
                 "200 PROT now Clear.\r\n"},
        // --tls-required: plain named logins refused; under "all" also PROT C.
        Dialogue{true, Requirement::logins, plain, "USER carol\r\n",
                 "530 Login needs a protected control connection: send AUTH TLS first.\r\n"},
        Dialogue{true, Requirement::all, plain, "USER ftp\r\n",
                 "530 Login needs a protected control connection: send AUTH TLS first.\r\n"},
        Dialogue{true, Requirement::all, after_pbsz, "PROT C\r\nPROT P\r\n",
                 "534 PROT C refused: data connections must be protected.\r\n200 PROT now Private.\r\n"}));

TEST_F(ProtectionTest, PrivateDataIsRequiredOnlyUnderAll) {
  struct Case {
    Requirement required;
    bool data_private;
    bool allowed;
  } cases[] = {{Requirement::none, false, true}, {Requirement::logins, false, true},
               {Requirement::all, false, false}, {Requirement::all, true, true}};
  for (const Case& c : cases) {
    tls_settings.required = c.required;
    protection.data_private = c.data_private;
    EXPECT_EQ(data_connection_allowed(), c.allowed);
    EXPECT_EQ(server_wrote(),
              c.allowed ? "" : "521 Data connections must be protected: send PBSZ 0 and PROT P first.\r\n");
  }
}

TEST_F(ProtectionTest, HelpAndFeatShowTheCommandsOnlyWithTls) {
  char auth_word[] = "AUTH";
  char pbsz_word[] = "pbsz";
  command::send_help(command::command_table, auth_word);
  command::feat_command(nullptr);
  const std::string without = server_wrote();
  EXPECT_NE(without.find("214 AUTH    \t<sp> mechanism; unimplemented.\r\n"), std::string::npos) << without;
  EXPECT_EQ(without.find(" AUTH TLS\r\n"), std::string::npos);

  command::offer_security_commands(true);
  command::send_help(command::command_table, pbsz_word);
  command::send_help(command::command_table, nullptr);
  command::feat_command(nullptr);
  const std::string with = server_wrote();
  EXPECT_NE(with.find("214 Syntax: PBSZ <sp> buf-size\r\n"), std::string::npos) << with;
  // The listing marks them implemented; CCC stays unimplemented.
  EXPECT_NE(with.find("LPSV    PBSZ \r\n"), std::string::npos) << with;
  EXPECT_NE(with.find("ADAT*   PROT \r\n"), std::string::npos) << with;
  EXPECT_NE(with.find("AUTH \r\n"), std::string::npos) << with;
  EXPECT_NE(with.find("CCC*"), std::string::npos);
  EXPECT_NE(with.find(" LPSV\r\n AUTH TLS\r\n PBSZ\r\n PROT\r\n211 End\r\n"), std::string::npos) << with;
}

}  // namespace
}  // namespace wharfd::tls
