"""Logins through PAM (-a pam) with the system's libpam and real modules over a
fixture /etc/pam.d/ftp: pam_unix against the fixture shadow, pam_ftp,
pam_listfile, pam_echo, pam_motd, pam_deny, and the test module pam_fixture.so
for prompts and texts no stock module produces (its "trace" option logs every
PAM call it sees, with the items, to syslog)."""
import os
import time

import pytest

from conftest import BUILD, FIXTURE

FIXTURE_MODULE = os.path.join(BUILD, "tests", "tools", "pam_fixture", "pam_fixture.so")

UNIX_STACK = """\
auth     required  pam_unix.so nodelay
account  required  pam_unix.so
session  required  pam_unix.so
session  optional  pam_echo.so Welcome %u from %H on %t
"""

# pam_ftp answers PAM_INCOMPLETE when its prompt is put off, so this stack
# keeps one transaction from USER to PASS.
FTP_STACK = f"""\
auth     required   {FIXTURE_MODULE} noprompt trace
auth     sufficient pam_ftp.so
auth     required   pam_unix.so use_first_pass nodelay
auth     required   pam_listfile.so onerr=succeed item=user sense=deny file=/etc/ftpusers
account  required   pam_unix.so
session  required   pam_permit.so
session  optional   pam_motd.so motd=/etc/pam-motd noupdate
"""


def fixture_stack(auth, session="", account="", extra=""):
    return (f"auth     required  {FIXTURE_MODULE} {auth}\n"
            f"account  required  {FIXTURE_MODULE} {account}\n"
            f"session  required  {FIXTURE_MODULE} {session}\n" + extra)


def trace(syslog, control, count):
    """The pam_fixture calls of this server process, in order, once at least
    `count` of them have arrived (the log receiver runs on its own)."""
    deadline = time.time() + 10
    while True:
        lines = [r.message[len("pam_fixture: "):] for r in syslog.since(syslog.start, control.child.pid)
                 if r.message.startswith("pam_fixture: ")]
        if len(lines) >= count or time.time() > deadline:
            return lines
        time.sleep(0.02)


def calls(syslog, control, count):
    return [line if line.startswith("end ") else line.split()[0] for line in trace(syslog, control, count)]


def settled(syslog, control, pattern):
    """Waits for a later log line of the server, so that every line logged
    before it has arrived too."""
    syslog.wait_for(pattern, mark=syslog.start, pid=control.child.pid)


@pytest.mark.parametrize("method", ["pam", "PAM"])
def test_pam_unix_login_across_user_and_pass(wharfd, etc_file, method):
    # pam_unix gives up with PAM_AUTHTOK_ERR when its prompt is put off at
    # USER; the login must still go through at PASS.
    etc_file("pam.d/ftp", UNIX_STACK)
    c = wharfd("-a", method).connect()
    assert c.command("USER carol").raw == b"331 Password required for carol.\r\n"
    assert c.command("PASS s3cret").raw == (f"230- Welcome carol from localhost on /dev/ftp{c.child.pid}\r\n"
                                            "230 User carol logged in.\r\n").encode()


@pytest.mark.parametrize("mode", [(), ("--non-rfc2577",)])
@pytest.mark.parametrize("user,password", [("carol", "wrong"), ("nosuch", "s3cret"), ("carol", "")])
def test_pam_unix_refusals_wait_for_pass(wharfd, etc_file, mode, user, password):
    etc_file("pam.d/ftp", UNIX_STACK)
    c = wharfd("-a", "pam", *mode).connect()
    assert c.command(f"USER {user}").raw == f"331 Password required for {user}.\r\n".encode()
    assert c.command(f"PASS {password}").raw == b"530 Login incorrect.\r\n"
    # the failed transaction is gone; a new USER starts over
    c.login("carol")


def test_deferred_prompt_restarts_the_transaction_with_the_same_items(wharfd, etc_file, syslog):
    etc_file("pam.d/ftp", f"auth required {FIXTURE_MODULE} noprompt trace\n" + UNIX_STACK)
    c = wharfd("-a", "pam").connect()
    c.login("carol")
    items = f"user=carol rhost=localhost tty=/dev/ftp{c.child.pid}"
    assert trace(syslog, c, 4)[:3] == [f"authenticate flags=0 {items}", "end status=20",
                                    f"authenticate flags=0 {items}"]
    assert calls(syslog, c, 4)[3:] == ["setcred"]


def test_pam_ftp_keeps_one_transaction_and_maps_anonymous_to_guest(wharfd, etc_file, syslog):
    etc_file("pam.d/ftp", FTP_STACK)
    etc_file("pam-motd", "Notice from pam_motd\n")
    c = wharfd("-a", "pam", "--non-rfc2577").connect()
    # informative mode shows the module's own prompt
    assert c.command("USER anonymous").raw == \
        b"331 Guest login ok, send your complete e-mail address as password.\r\n"
    r = c.command("PASS guest@example.org")
    assert r.raw == b"230- Notice from pam_motd\r\n230 Guest login ok, access restrictions apply.\r\n"
    # resumed, not restarted: the first module ran once, no transaction ended
    assert calls(syslog, c, 2) == ["authenticate", "setcred"]
    # a guest login cannot change user, and the root is the ftp account's home
    assert c.command("USER carol").raw == b"530 Can't change user from guest login.\r\n"
    assert c.command("PWD").text.startswith('"/"')
    assert c.command("SIZE /pub/hello.txt").code == 213


@pytest.mark.parametrize("mode,user_reply", [
    ((), "331 Password required for anonymous."),
    (("--non-rfc2577",), "331 Guest login ok, send your complete e-mail address as password."),
])
def test_pam_ftp_prompt_shown_only_in_informative_mode(wharfd, etc_file, mode, user_reply):
    etc_file("pam.d/ftp", FTP_STACK)
    c = wharfd("-a", "pam", *mode).connect()
    assert c.command("USER anonymous").raw == (user_reply + "\r\n").encode()


@pytest.mark.parametrize("user,password,code", [
    ("carol", "s3cret", 230),
    ("carol", "wrong", 530),
    ("bob", "s3cret", 530),      # pam_listfile: listed in /etc/ftpusers
])
def test_pam_ftp_named_accounts(wharfd, etc_file, user, password, code):
    etc_file("pam.d/ftp", FTP_STACK)
    c = wharfd("-a", "pam").connect()
    assert c.command(f"USER {user}").code == 331
    assert c.command(f"PASS {password}").code == code


def test_chosen_prompt_and_info_texts(wharfd, etc_file):
    etc_file("pam.d/ftp", fixture_stack("[prompt=One-time code: ] secret=123456 [info=A code was sent to you.]",
                                        session="[sessinfo=Last login: never]"))
    s = wharfd("-a", "pam", "--non-rfc2577")
    c = s.connect()
    # the last line of the gathered texts; the info text's entry gets no answer
    assert c.command("USER carol").raw == b"331 One-time code:\r\n"
    assert c.command("PASS 123456").raw == (b"230- A code was sent to you.\r\n230- Last login: never\r\n"
                                            b"230 User carol logged in.\r\n")
    c = s.connect()
    c.command("USER carol")
    assert c.command("PASS 654321").raw == b"530 A code was sent to you.\r\n"


def test_chosen_prompt_hidden_in_rfc2577_mode(wharfd, etc_file):
    etc_file("pam.d/ftp", fixture_stack("[prompt=One-time code: ] secret=123456"))
    c = wharfd("-a", "pam").connect()
    assert c.command("USER carol").raw == b"331 Password required for carol.\r\n"
    assert c.command("PASS 123456").raw == b"230 User carol logged in.\r\n"


@pytest.mark.parametrize("prompt", ["Password: ", "PASSWORD:", "password:\t"])
def test_bare_password_prompt_leaves_the_default_text(wharfd, etc_file, prompt):
    etc_file("pam.d/ftp", fixture_stack(f"[prompt={prompt}]"))
    c = wharfd("-a", "pam", "--non-rfc2577").connect()
    assert c.command("USER carol").raw == b"331 Password required for carol.\r\n"


def test_error_message_refuses_at_user(wharfd, etc_file, syslog):
    etc_file("pam.d/ftp", fixture_stack("[error=Account locked by fixture.] trace"))
    c = wharfd("-a", "pam", "--non-rfc2577").connect()
    assert c.command("USER carol").raw == b"530 Account locked by fixture.\r\n"
    assert c.command("PASS s3cret").raw == b"503 Login with USER first.\r\n"
    # RFC 2577 mode hides the refusal until PASS, which fails without asking PAM again
    c = wharfd("-a", "pam", "-l").connect()
    assert c.command("USER carol").raw == b"331 Password required for carol.\r\n"
    assert c.command("PASS s3cret").raw == b"530 Login incorrect.\r\n"
    settled(syslog, c, "^FTP LOGIN FAILED FROM ")
    assert calls(syslog, c, 2) == ["authenticate", "end status=7"]


def test_failing_account_step_ends_the_transaction(wharfd, etc_file, syslog):
    etc_file("pam.d/ftp", f"auth required {FIXTURE_MODULE} trace\naccount required pam_deny.so\n"
                          f"session required {FIXTURE_MODULE}\n")
    c = wharfd("-a", "pam").connect()
    assert c.command("USER carol").code == 331
    assert c.command("PASS s3cret").raw == b"530 Login incorrect.\r\n"
    # resumed at PASS, then ended with pam_deny's PAM_AUTH_ERR
    assert calls(syslog, c, 3) == ["authenticate", "authenticate", "end status=7"]


def test_module_that_never_finishes_is_not_a_login(wharfd, etc_file):
    # PAM_INCOMPLETE with the password at hand is no authentication; taking
    # it for one would log in with an account that was never loaded.
    etc_file("pam.d/ftp", fixture_stack("incomplete"))
    c = wharfd("-a", "pam").connect()
    assert c.command("USER carol").code == 331
    assert c.command("PASS s3cret").raw == b"530 Login incorrect.\r\n"


def test_pam_user_ftp_in_any_case_is_a_guest(wharfd, etc_file):
    passwd = open("/etc/passwd").read()
    etc_file("passwd", passwd + f"FtP:x:2003:2003:anon:{FIXTURE}/srv/ftp:/usr/sbin/nologin\n")
    etc_file("pam.d/ftp", fixture_stack("secret=42 user=FtP"))
    c = wharfd("-a", "pam").connect()
    assert c.command("USER someone").code == 331
    assert c.command("PASS 42").raw == b"230 Guest login ok, access restrictions apply.\r\n"


def test_pam_user_without_account_is_refused(wharfd, etc_file):
    etc_file("pam.d/ftp", fixture_stack("user=ghost"))
    c = wharfd("-a", "pam").connect()
    assert c.command("USER carol").code == 331
    assert c.command("PASS x").raw == b"530 Login incorrect.\r\n"


def test_ftpchroot_applies_to_the_name_as_typed(wharfd, etc_file):
    etc_file("pam.d/ftp", UNIX_STACK)
    c = wharfd("-a", "pam").connect()
    c.login("alice")
    assert c.command("PWD").text.startswith('"/"')
    assert c.command("USER carol").raw == b"530 Can't change user from guest login.\r\n"
    # carol is not listed: her login keeps the real root
    c = wharfd("-a", "pam").connect()
    c.login("carol")
    assert c.command("PWD").text.startswith(f'"{FIXTURE}/home/carol"')


def test_second_user_aborts_the_first_transaction(wharfd, etc_file, syslog):
    etc_file("pam.d/ftp", fixture_stack("trace"))
    c = wharfd("-a", "pam").connect()
    c.command("USER alice")
    assert c.command("USER carol").code == 331
    assert calls(syslog, c, 3) == ["authenticate", "end status=26", "authenticate"]  # PAM_ABORT
    assert c.command("PASS s3cret").raw == b"230 User carol logged in.\r\n"


def test_logout_closes_session_deletes_credentials_and_ends(wharfd, etc_file, syslog):
    etc_file("pam.d/ftp", fixture_stack("trace", session="trace", account="trace"))
    c = wharfd("-a", "pam", "-l").connect()
    c.login("carol")
    assert c.command("USER carol").code == 331   # a new USER ends the completed login first
    lines = trace(syslog, c, 9)
    first = lines.index("close_session flags=32768 user=carol rhost=localhost "
                        f"tty=/dev/ftp{c.child.pid}")         # PAM_SILENT
    assert lines[first + 1].startswith("setcred flags=32772 ")  # PAM_SILENT | PAM_DELETE_CRED
    assert lines[first + 2] == "end status=0"
    assert not [r for r in syslog.since(syslog.start, c.child.pid) if r.priority == "err"]


@pytest.mark.parametrize("logging", [True, False])
def test_failed_logout_steps_are_logged_with_logging(wharfd, etc_file, syslog, logging):
    # deletefail is a setcred option, and setcred runs the auth stack
    etc_file("pam.d/ftp", f"auth required {FIXTURE_MODULE} deletefail\naccount required {FIXTURE_MODULE}\n"
                          f"session required {FIXTURE_MODULE} closefail trace\n")
    c = wharfd("-a", "pam", *(["-l"] if logging else [])).connect()
    c.login("carol")
    c.command("QUIT")
    c.wait_exit()
    # ended with the status of the failed setcred
    assert [x for x in trace(syslog, c, 3) if x.startswith("end ")] == ["end status=17"]
    errors = [r.message for r in syslog.since(syslog.start, c.child.pid) if r.priority == "err"]
    if logging:
        assert errors == ["pam_session: Cannot make/remove an entry for the specified session",
                          "pam_setcred: Failure setting user credentials"]
    else:
        assert errors == []
