// The command grammar, written as a recursive-descent parser that behaves as
// an LALR(1) parser of the same language would: the login check runs right
// after the command word, each conversion as soon as its argument is
// complete, and the action as soon as the line end arrives.
#include "command/grammar.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <vector>

#include "auth/login.h"
#include "command/help.h"
#include "command/lexer.h"
#include "filecmd/file_commands.h"
#include "filecmd/status.h"
#include "listing/name_list.h"
#include "listing/pattern_expansion.h"
#include "server/login_timeout.h"
#include "server/replies.h"
#include "server/session.h"
#include "tls/protection.h"
#include "transfer/data_ports.h"
#include "transfer/retrieve.h"
#include "transfer/store.h"

namespace wharfd::command {

// Slot 0 of each table is a filler, so codes count from 1: the form 1 that TYPE A stores reads
// "Nonprint".
const char* const transfer_type_names[] = {"0", "ASCII", "EBCDIC", "Image", "Local"};
const char* const transfer_form_names[] = {"0", "Nonprint", "Telnet", "Carriage-control"};
const char* const file_structure_names[] = {"0", "File", "Record", "Page"};
const char* const transfer_mode_names[] = {"0", "Stream", "Block", "Compressed"};

using server::send_reply;
using server::session;
using server::settings;

// SITE UMASK and SITE CHMOD arguments arrive as decimal numbers, so their digits are read again as
// octal: 755 gives 5*1 + 5*8 + 7*64 = 493, which is 0755. A digit 8 or 9, or a negative value,
// gives -1.
int64_t octal_from_decimal_digits(int64_t number) {
  // Only the low 32 bits count, taken as signed: 2147483648 turns negative here and yields -1.
  auto value = static_cast<int32_t>(static_cast<uint32_t>(number));
  if (value <= 0) return value == 0 ? 0 : -1;
  int64_t result = 0;
  int64_t weight = 1;
  while (value > 0) {
    int digit = value % 10;
    if (digit > 7) return -1;
    result += digit * weight;
    weight *= 8;
    value /= 10;
  }
  return result;
}

// Protocol numbers as EPRT and EPSV carry them. An unknown one is no syntax error: -1 travels on
// as the family, and parse_epsv tells it apart by testing for a value above 0.
int family_from_protocol(int64_t protocol) {
  if (protocol == 1) return AF_INET;
  if (protocol == 2) return AF_INET6;
  return -1;
}

// None means that the 550 has been sent and the caller must stay silent. Before login the text
// comes back untouched, so a client that is not logged in cannot start an expansion; check_login
// has answered it already.
std::optional<std::string> expand_pathname(std::string text) {
  if (!session.logged_in() || text.empty() || text[0] != '~') return text;
  // The same bounded expansion as listings: a brace pattern must not be able
  // to keep the session busy for ever.
  std::vector<std::string> matches;
  if (listing::expand_pattern(text.c_str(), matches) != 0 || matches.empty()) {
    send_reply(550, "not found");
    return std::nullopt;
  }
  // A pattern can match several names; a command takes one path, so the first match stands for the
  // argument.
  return std::move(matches.front());
}

namespace {

// A token that cannot continue the command; carries nothing, the offending
// token stays the parser's lookahead.
struct SyntaxError {};

// Holds at most one token of lookahead, fetched on demand. Taking the line end leaves it empty, so
// an action runs before anything of the next line is asked for, and one parser can serve command
// after command.
class CommandParser {
 public:
  void parse_one_command();

 private:
  TokenValue& peek() {
    if (!lookahead_) lookahead_ = next_token();
    return *lookahead_;
  }
  TokenValue take() {
    TokenValue value = std::move(peek());
    lookahead_.reset();
    return value;
  }
  bool at(Token token) { return peek().token == token; }
  // Throws before taking the token, so the offending one is still there for
  // recover_from_syntax_error. That matters when it is the line end itself: were it consumed here,
  // recovery would swallow the next line.
  TokenValue expect(Token token) {
    if (!at(token)) throw SyntaxError{};
    return take();
  }
  Token expect_one_of(std::initializer_list<Token> tokens) {
    Token token = peek().token;
    if (std::find(tokens.begin(), tokens.end(), token) == tokens.end()) throw SyntaxError{};
    take();
    return token;
  }
  void expect_line_end() { expect(Token::line_end); }
  int64_t expect_number() { return expect(Token::number).number; }
  std::string expect_text() { return expect(Token::text).text; }
  // SP text, then expansion of a leading tilde.
  std::optional<std::string> expect_pathname() {
    expect(Token::space);
    return expand_pathname(expect_text());
  }

  // [SP text]: none when the line ends without an argument.
  std::optional<std::string> optional_text() {
    // Whatever is not a space counts as no argument; if it is not the line end either, the
    // caller's expect_line_end rejects it.
    if (!at(Token::space)) return std::nullopt;
    take();
    return expect_text();
  }
  // [SP pathname]: `given` tells whether an argument came; `path` is none
  // also when its expansion failed (the 550 has been sent).
  struct OptionalPath {
    bool given = false;
    std::optional<std::string> path;
  };
  OptionalPath optional_pathname() {
    if (!at(Token::space)) return {};
    return {true, expect_pathname()};
  }

  // Sends the 530 itself and only reports the result. Callers keep it in `ok` and parse on, so
  // that the rest of the line is consumed and checked for syntax before they return without
  // acting.
  static bool check_login() {
    if (session.logged_in()) return true;
    send_reply(530, "Please login with USER and PASS.");
    return false;
  }

  void recover_from_syntax_error();
  bool parse_command(const TokenValue& command);  // false: REST/RNFR keep their state
  void parse_type();
  void parse_site();
  void parse_port();
  void parse_lprt();
  void parse_eprt();
  void parse_epsv();

  std::optional<TokenValue> lookahead_;
};

void CommandParser::parse_one_command() {
  TokenValue command = take();
  // Stays true when parse_command throws, so a malformed line also drops a pending RNFR or REST.
  // After REST 100 the offset survives that one command, is there for a RETR that follows, and is
  // cleared once the RETR returns.
  bool clears_state = true;
  try {
    clears_state = parse_command(command);
  } catch (const SyntaxError&) {
    recover_from_syntax_error();
  }
  if (clears_state) {
    session.rename_from.reset();
    session.restart_offset = 0;
  }
}

void CommandParser::recover_from_syntax_error() {
  lexer.syntax_error_count++;
  send_reply(500, "'%s': %s", echo_of_command_line(), "syntax error");
  lexer.line_already_answered = true;
  // Discards up to and including the line end, starting with the lookahead. If the offending token
  // was the line end, the loop stops after that one token.
  while (take().token != Token::line_end) {
  }
}

void send_system_type() {
  struct utsname names {};
  // The short form also serves when uname fails. Otherwise a sysname of Linux and a release of
  // 6.1.0 give "UNIX Type: L8 Version: Linux 6.1.0".
  if (settings.hide_version || uname(&names) < 0) {
    send_reply(215, "%s Type: L%d", "UNIX", 8);
    return;
  }
  std::string version = std::string(names.sysname) + " " + names.release;
  send_reply(215, "%s Type: L%d Version: %s", "UNIX", 8, version.c_str());
}

// Each case reads its whole line before it acts, so trailing text throws SyntaxError and the
// action never starts. Replies sent on the way (530 from check_login, 550 from expand_pathname)
// are why many cases end without a word when `ok` is false or a path is none.
bool CommandParser::parse_command(const TokenValue& command) {
  using T = Token;
  switch (command.token) {
    case T::USER: {
      expect(T::space);
      std::string name = expect_text();
      expect_line_end();
      if (tls::login_allowed(name.c_str())) auth::user_command(name.c_str());
      return true;
    }
    // RFC 4217; the lexer lets these through only with TLS configured.
    case T::AUTH:
    case T::PBSZ:
    case T::PROT: {
      std::optional<std::string> text = optional_text();
      expect_line_end();
      // Null tells the command that no argument came.
      const char* argument = text ? text->c_str() : nullptr;
      if (command.token == T::AUTH)
        tls::auth_command(argument);
      else if (command.token == T::PBSZ)
        tls::pbsz_command(argument);
      else
        tls::prot_command(argument);
      return true;
    }
    case T::PASS: {
      expect(T::space);
      // The space is required but the text is not: a space followed directly by the line end is an
      // empty password, while a bare PASS is a syntax error.
      std::string password = at(T::text) ? take().text : std::string();
      expect_line_end();
      auth::pass_command(password.c_str());
      std::fill(password.begin(), password.end(), '\0');
      return true;
    }
    case T::PORT: parse_port(); return true;
    case T::PASV: {
      bool ok = check_login();
      expect_line_end();
      if (ok) transfer::open_passive_listener(transfer::PassiveKind::PASV, AF_INET);
      return true;
    }
    case T::TYPE: parse_type(); return true;
    case T::STRU: {
      expect(T::space);
      // R and P are valid syntax and get the 504 below; any other token is a syntax error and gets
      // a 500. MODE treats B and C the same way, with a 502.
      Token code = expect_one_of({T::letter_F, T::letter_R, T::letter_P});
      expect_line_end();
      if (code == T::letter_F)
        send_reply(200, "STRU F ok.");
      else
        send_reply(504, "Unimplemented STRU type.");
      return true;
    }
    case T::MODE: {
      expect(T::space);
      Token code = expect_one_of({T::letter_S, T::letter_B, T::letter_C});
      expect_line_end();
      if (code == T::letter_S)
        send_reply(200, "MODE S ok.");
      else
        send_reply(502, "Unimplemented MODE type.");
      return true;
    }
    // Accepts a size alone or a size, R and a record size. The numbers are parsed only for their
    // syntax and then dropped, and no login is needed.
    case T::ALLO: {
      expect(T::space);
      expect_number();
      if (at(T::space)) {
        take();
        expect(T::letter_R);
        expect(T::space);
        expect_number();
      }
      expect_line_end();
      send_reply(202, "ALLO command ignored.");
      return true;
    }
    case T::REST: {
      expect(T::space);
      int64_t offset = expect_number();
      expect_line_end();
      // Returning false makes parse_one_command keep both pieces of state, so REST must drop the
      // rename itself, as RNFR zeroes the offset. At most one of them is pending: RNFR, REST, RNTO
      // ends in a 503.
      session.rename_from.reset();
      session.restart_offset = offset;
      send_reply(350, "Restarting at %jd. %s", static_cast<intmax_t>(offset),
                 "Send STORE or RETRIEVE to initiate transfer.");
      return false;
    }
    // These commands share one shape, a login and a single pathname, so they are parsed together
    // and told apart only once the line is complete.
    case T::RETR:
    case T::STOR:
    case T::APPE:
    case T::STOU:
    case T::DELE:
    case T::MKD:
    case T::RMD:
    case T::SIZE:
    case T::MDTM:
    case T::RNTO: {
      bool ok = check_login();
      auto path = expect_pathname();
      expect_line_end();
      if (command.token == T::RNTO) {
        if (ok) {
          if (!session.rename_from)
            send_reply(503, "Bad sequence of commands.");
          else if (path)
            filecmd::rename_path(session.rename_from->c_str(), path->c_str());
          // One RNFR serves one RNTO, whether or not the rename worked; a second RNTO gets the
          // 503.
          session.rename_from.reset();
        }
        return true;
      }
      if (!ok || !path) return true;
      const char* p = path->c_str();
      switch (command.token) {
        // The null first argument marks a plain file; LIST passes an ls command line there
        // instead.
        case T::RETR: transfer::retrieve_file(nullptr, p); break;
        case T::STOR: transfer::store_file(p, "w", false); break;
        case T::APPE: transfer::store_file(p, "a", false); break;
        // The last argument is all that separates STOU from STOR here; APPE differs from STOR by
        // its mode "a".
        case T::STOU: transfer::store_file(p, "w", true); break;
        case T::DELE: filecmd::delete_path(p); break;
        case T::MKD: filecmd::make_directory(p); break;
        case T::RMD: filecmd::remove_directory(p); break;
        case T::SIZE: filecmd::size_command(p); break;
        case T::MDTM: filecmd::mdtm_command(p); break;
        default: break;
      }
      return true;
    }
    case T::RNFR: {
      bool ok = check_login();
      auto path = expect_pathname();
      expect_line_end();
      session.restart_offset = 0;
      if (ok && path) session.rename_from = filecmd::rename_source_check(*path);
      return false;
    }
    case T::NLST: {
      bool ok = check_login();
      // Read as plain text, not as a pathname: unlike LIST, no tilde is expanded here, and
      // send_name_list gets the argument as typed.
      std::optional<std::string> argument = optional_text();
      expect_line_end();
      if (ok) listing::send_name_list(argument ? argument->c_str() : ".");
      return true;
    }
    case T::LIST: {
      bool ok = check_login();
      OptionalPath argument = optional_pathname();
      expect_line_end();
      if (!ok) return true;
      // Three outcomes: no argument lists without a path, an expanded one fills the %s, and one
      // whose expansion failed does nothing, its 550 being out already.
      if (!argument.given)
        transfer::retrieve_file("/bin/ls -lgA", "");
      else if (argument.path)
        transfer::retrieve_file("/bin/ls -lgA %s", argument.path->c_str());
      return true;
    }
    case T::STAT: {
      // The bare form reports on the server and needs no login; only the form with a path checks
      // for one.
      if (at(T::line_end)) {
        take();
        filecmd::report_server_status();
        return true;
      }
      bool ok = check_login();
      auto path = expect_pathname();
      expect_line_end();
      if (ok && path) filecmd::report_file_status(path->c_str());
      return true;
    }
    case T::ABOR:
      expect_line_end();
      send_reply(225, "ABOR command successful.");
      return true;
    case T::CWD: {
      bool ok = check_login();
      OptionalPath argument = optional_pathname();
      expect_line_end();
      if (!ok) return true;
      // Without an argument CWD goes back to the directory recorded for this login.
      if (!argument.given)
        filecmd::change_directory(session.credentials.start_dir.c_str());
      else if (argument.path)
        filecmd::change_directory(argument.path->c_str());
      return true;
    }
    case T::CDUP: {
      bool ok = check_login();
      expect_line_end();
      if (ok) filecmd::change_directory("..");
      return true;
    }
    case T::PWD: {
      bool ok = check_login();
      expect_line_end();
      if (ok) filecmd::print_working_directory();
      return true;
    }
    case T::HELP: {
      std::optional<std::string> text = optional_text();
      expect_line_end();
      // data() gives help_command a writable pointer; the text is this command's own copy, so
      // changes to it reach nothing else.
      help_command(text ? text->data() : nullptr);
      return true;
    }
    case T::NOOP:
      expect_line_end();
      send_reply(200, "NOOP command successful.");
      return true;
    case T::FEAT:
    case T::OPTS: {
      // With TLS configured, FEAT answers before login too: a client asks
      // it whether AUTH TLS is there before it sends USER (RFC 4217, 6).
      bool ok = (command.token == T::FEAT && security_commands_offered()) || check_login();
      std::optional<std::string> text = optional_text();
      expect_line_end();
      if (!ok) return true;
      if (command.token == T::FEAT)
        feat_command(text ? text->c_str() : nullptr);
      else
        opts_command(text ? text->c_str() : nullptr);
      return true;
    }
    case T::SITE: parse_site(); return true;
    case T::SYST:
      expect_line_end();
      send_system_type();
      return true;
    case T::EPRT: parse_eprt(); return true;
    case T::EPSV: parse_epsv(); return true;
    case T::LPRT: parse_lprt(); return true;
    case T::LPSV: {
      bool ok = check_login();
      expect_line_end();
      // Family 0 asks for no particular address family, as EPSV without an argument does; PASV
      // insists on AF_INET.
      if (ok) transfer::open_passive_listener(transfer::PassiveKind::LPSV, 0);
      return true;
    }
    case T::QUIT:
      expect_line_end();
      send_reply(221, "Goodbye.");
      // Nothing follows this call in the case, so it relies on end_session not returning: control
      // would otherwise fall into the default branch and answer the QUIT with a 500 as well.
      server::end_session(0);
    default:
      // Every other command word is answered by the lexer itself.
      throw SyntaxError{};
  }
}

// The first switch reads the parameter that goes with the type letter, the second acts after the
// line end. A line that fails to parse therefore leaves the session's type and form unchanged.
void CommandParser::parse_type() {
  using T = Token;
  expect(T::space);
  Token code = expect_one_of({T::letter_A, T::letter_E, T::letter_I, T::letter_L});
  int form = 1;  // N
  int64_t byte_size = 8;
  // An absent form means N. The numbers are indexes into transfer_form_names: TYPE A T gives 2,
  // Telnet, which is then refused with a 504 while the current type stays.
  auto parse_form = [&] {
    if (!at(T::space)) return;
    take();
    Token f = expect_one_of({T::letter_N, T::letter_T, T::letter_C});
    form = f == T::letter_N ? 1 : f == T::letter_T ? 2 : 3;
  };
  switch (code) {
    case T::letter_A:
    case T::letter_E: parse_form(); break;
    case T::letter_I: break;
    default:
      // The byte size may follow the L directly or after a space, and a bare L keeps the default
      // of 8. Any other size, such as 16, parses but gets the 504.
      if (at(T::number)) {
        byte_size = take().number;
      } else if (at(T::space)) {
        take();
        byte_size = expect_number();
      }
      break;
  }
  expect_line_end();
  switch (code) {
    case T::letter_A:
      if (form == 1) {
        send_reply(200, "Type set to A.");
        session.transfer_type = server::transfer_type_ascii;
        session.transfer_form = 1;
      } else {
        send_reply(504, "Form must be N.");
      }
      break;
    case T::letter_E: send_reply(504, "Type E not implemented."); break;
    case T::letter_I:
      send_reply(200, "Type set to I.");
      session.transfer_type = server::transfer_type_image;
      break;
    default:
      if (byte_size == 8) {
        send_reply(200, "Type set to L (byte size 8).");
        session.transfer_type = server::transfer_type_local;
      } else {
        send_reply(504, "Byte size must be 8.");
      }
      break;
  }
}

void CommandParser::parse_site() {
  using T = Token;
  expect(T::space);
  Token word = expect_one_of({T::HELP, T::UMASK, T::CHMOD, T::IDLE});
  switch (word) {
    case T::HELP: {
      std::optional<std::string> text = optional_text();
      expect_line_end();
      site_help_command(text ? text->data() : nullptr);
      return;
    }
    case T::UMASK: {
      bool ok = check_login();
      // None means that no value was given, which site_umask can tell from -1, a value that is not
      // octal: 22 arrives as 18, 29 as -1.
      std::optional<int64_t> mask;
      if (at(T::space)) {
        take();
        mask = octal_from_decimal_digits(expect_number());
      }
      expect_line_end();
      if (ok) filecmd::site_umask(mask);
      return;
    }
    case T::CHMOD: {
      bool ok = check_login();
      expect(T::space);
      // Converted before the path is read: 644 becomes 420, which is 0644. A mode such as 648
      // becomes -1 and still goes to site_chmod, since nothing here refuses it.
      int64_t mode = octal_from_decimal_digits(expect_number());
      auto path = expect_pathname();
      expect_line_end();
      if (ok && path) filecmd::site_chmod(mode, path->c_str());
      return;
    }
    case T::IDLE: {
      // Asking for the idle time needs no login, setting it does; SITE UMASK checks the login in
      // both cases.
      if (at(T::line_end)) {
        take();
        filecmd::site_idle(std::nullopt);
        return;
      }
      expect(T::space);
      bool ok = check_login();
      int64_t seconds = expect_number();
      expect_line_end();
      if (ok) filecmd::site_idle(seconds);
      return;
    }
    default: throw SyntaxError{};
  }
}

// Reads four address numbers and two for the port, high byte first in FTP's encoding, so a final
// 4,1 means 4*256 + 1 = 1025. port_command runs even without a login and is told so through `ok`.
void CommandParser::parse_port() {
  bool ok = check_login();
  expect(Token::space);
  int64_t n[6];
  for (int i = 0; i < 6; i++) {
    if (i > 0) expect(Token::comma);
    n[i] = expect_number();
  }
  // Runs before the line end is checked, so a line with trailing text has been converted by the
  // time it is rejected.
  bool converted = transfer::parse_host_port(n[0], n[1], n[2], n[3], n[4], n[5]);
  expect_line_end();
  transfer::port_command(ok, converted);
}

void CommandParser::parse_lprt() {
  bool ok = check_login();
  expect(Token::space);
  std::vector<int64_t> numbers;
  numbers.push_back(expect_number());
  while (numbers.size() < 21) {
    // Exactly 9 or 21 numbers pass: family, address length, 4 or 16 address bytes, port length and
    // 2 port bytes. At 9 a missing comma ends the list; a comma there commits the line to all 21,
    // so 10 to 20 numbers are a syntax error.
    if (numbers.size() == 9 && !at(Token::comma)) break;
    expect(Token::comma);
    numbers.push_back(expect_number());
  }
  bool converted = transfer::parse_long_host_port(numbers.data(), numbers.size());
  expect_line_end();
  transfer::lprt_command(ok, converted);
}

// The form is |1|address|6275|, with the delimiter chosen by the client. The four delimiters are
// not compared here but handed to eprt_command, together with a family that is -1 for an unknown
// protocol.
void CommandParser::parse_eprt() {
  bool ok = check_login();
  expect(Token::space);
  int64_t d1 = expect(Token::character).character;
  int family = family_from_protocol(expect_number());
  int64_t d2 = expect(Token::character).character;
  std::string address = expect_text();
  int64_t d3 = expect(Token::character).character;
  int64_t port = expect_number();
  int64_t d4 = expect(Token::character).character;
  expect_line_end();
  transfer::eprt_command(ok, d1, family, d2, address, d3, port, d4);
}

void CommandParser::parse_epsv() {
  bool ok = check_login();
  if (at(Token::space)) {
    take();
    int family = family_from_protocol(expect_number());
    expect_line_end();
    if (!ok) return;
    // EPSV 3 gives family -1 and so the 522; a client that is not logged in has had its 530 and
    // returned above.
    if (family > 0)
      transfer::open_passive_listener(transfer::PassiveKind::EPSV, family);
    else
      send_reply(522, "Network protocol not supported, use (1,2)");
    return;
  }
  expect_line_end();
  if (ok) transfer::open_passive_listener(transfer::PassiveKind::EPSV, 0);
}

}  // namespace

// Has no normal exit: it is left by an exception or by the end of the session. The budget is built
// anew for each command, so a costly pattern on one line takes nothing from the next.
void parse_commands() {
  CommandParser parser;
  for (;;) {
    listing::SharedExpansionBudget line_budget;  // every pattern of one line together
    parser.parse_one_command();
  }
}

void run_command_loop() {
  // The greeting is out: a client that is not logged in has from now on
  // the --login-timeout to become so.
  server::start_login_clock();
  for (;;) {
    try {
      // LineAbandoned passes through parse_one_command uncaught, which drops the parser with its
      // lookahead but skips the clearing of rename and restart state: a pending RNFR or REST
      // outlives an abandoned line.
      parse_commands();
    } catch (const LineAbandoned&) {
      // The lexer gave up on a line; go on with the next one.
    } catch (const std::bad_alloc&) {
      // Unlike an abandoned line, failed allocation closes the session, with status 1, instead of
      // going on to the next command.
      server::send_error_reply(421, "Local resource failure: malloc");
      server::end_session(1);
    }
  }
}

}  // namespace wharfd::command
