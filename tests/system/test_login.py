"""USER and PASS as a client sees them: both reply modes, anonymous and
change-root logins, the set-up of a login, bad input and the failure delays."""
import os
import time

import pytest

from conftest import FIXTURE, PASSWORD

HOME = os.path.join(FIXTURE, "home")


def pwd(c):
    r = c.command("PWD")
    assert r.code == 257, r
    return r.text.split('"')[1]


@pytest.fixture
def append_etc(etc_file):
    """append_etc(name, *lines): adds lines to an /etc file for this test."""
    def append(name, *lines):
        text = open(os.path.join("/etc", name)).read()
        etc_file(name, text + "".join(line + "\n" for line in lines),
                 0o640 if name == "shadow" else 0o644)
    return append


# ---------------------------------------------------------------- successful logins

@pytest.mark.parametrize("user,directory", [
    ("carol", f"{HOME}/carol"),   # yescrypt
    ("erin", f"{HOME}/erin"),     # empty shell field counts as /bin/sh
    ("alice", "/"),               # SHA-512, listed in ftpchroot
])
def test_accounts_log_in_at_their_directory(wharfd, user, directory):
    c = wharfd().connect()
    assert c.command(f"USER {user}").raw == f"331 Password required for {user}.\r\n".encode()
    assert c.command(f"PASS {PASSWORD}").raw == f"230 User {user} logged in.\r\n".encode()
    assert pwd(c) == directory


@pytest.mark.parametrize("user,password", [("ftp", ""), ("anonymous", "guest@example.org"), ("ftp", "%s%n")])
def test_anonymous_login_takes_any_password_and_lands_in_the_changed_root(wharfd, user, password):
    c = wharfd().connect()
    assert c.command(f"USER {user}").raw == b"331 Guest login ok, type your name as password.\r\n"
    assert c.command(f"PASS {password}").raw == b"230 Guest login ok, access restrictions apply.\r\n"
    assert pwd(c) == "/"
    assert c.command("CWD pub").code == 250
    # HOME is "/" inside the changed root: a bare tilde leads back there.
    assert c.command("CWD ~").code == 250 and pwd(c) == "/"


def test_missing_home_logs_in_at_root_with_home_set_there(wharfd):
    c = wharfd().connect()
    c.command("USER dave")
    r = c.command(f"PASS {PASSWORD}")
    assert r.raw == b"230- No directory! Logging in with home=/\r\n230 User dave logged in.\r\n"
    assert pwd(c) == "/"
    assert c.command(f"CWD {HOME}").code == 250
    assert c.command("CWD ~").code == 250 and pwd(c) == "/"


def test_motd_lines_precede_the_login_reply(wharfd, etc_file):
    etc_file("motd", "Fixture message\n\nof the day %s\n")
    c = wharfd().connect()
    c.command("USER carol")
    assert c.command(f"PASS {PASSWORD}").raw == (
        b"230- Fixture message\r\n230- \r\n230- of the day %s\r\n230 User carol logged in.\r\n")


@pytest.mark.parametrize("args,mask", [((), "027"), (("-u", "077"), "077"), (("-u", "0"), "000")])
def test_login_sets_the_umask_of_the_command_line(wharfd, args, mask):
    c = wharfd(*args).connect()
    c.login("carol")
    assert c.command("SITE UMASK").raw == f"200 Current UMASK is {mask}\r\n".encode()


def test_login_logs_at_info_with_logging(wharfd, syslog):
    c = wharfd("-l").connect()
    c.login("carol")
    r = syslog.wait_for(r"^FTP LOGIN FROM localhost as carol$", mark=syslog.start, pid=c.child.pid)
    assert r.priority == "info"
    c2 = wharfd("-l").connect()
    c2.login("anonymous", "")
    r = syslog.wait_for(r"^ANONYMOUS FTP LOGIN FROM localhost$", mark=syslog.start, pid=c2.child.pid)
    assert r.priority == "info"


def test_no_login_lines_without_logging(wharfd, syslog):
    c = wharfd().connect()
    c.command("USER bob")
    c.command("PASS x")
    c.login("carol")
    c.command("QUIT")
    c.wait_exit()
    assert [r for r in syslog.since(syslog.start, c.child.pid) if "LOGIN" in r.message] == []


# ---------------------------------------------------------------- reply modes

REFUSED_OR_MISSING = ["bob", "root", "nosuch", "FTP", "dave2"]


@pytest.mark.parametrize("user", REFUSED_OR_MISSING)
def test_rfc2577_mode_answers_refused_and_missing_names_like_real_ones(wharfd, syslog, user):
    c = wharfd("-l").connect()
    assert c.command(f"USER {user}").raw == f"331 Password required for {user}.\r\n".encode()
    assert c.command(f"PASS {PASSWORD}").raw == b"530 Login incorrect.\r\n"
    r = syslog.wait_for(rf"^FTP LOGIN FAILED FROM localhost, {user}$", mark=syslog.start, pid=c.child.pid)
    assert r.priority == "notice"
    assert c.command("PWD").code == 530


@pytest.mark.parametrize("user,reply", [
    ("bob", "530 User bob access denied."),          # shell /bin/false, and in ftpusers
    ("root", "530 User root access denied."),        # in ftpusers
    ("nosuch", "530 User nosuch access denied."),    # no such account
    ("FTP", "530 User FTP access denied."),          # not an anonymous name
    ("carol", "331 Password required for carol."),
    ("ftp", "331 Guest login ok, type your name as password."),
])
def test_informative_mode_tells_at_user(wharfd, syslog, user, reply):
    c = wharfd("--non-rfc2577", "-l").connect()
    assert c.command(f"USER {user}").raw == (reply + "\r\n").encode()
    if reply.startswith("530"):
        r = syslog.wait_for(rf"^FTP LOGIN REFUSED FROM localhost, {user}$", mark=syslog.start,
                            pid=c.child.pid)
        assert r.priority == "notice"
        # A refused USER leaves no password pending.
        assert c.command(f"PASS {PASSWORD}").raw == b"503 Login with USER first.\r\n"


def test_informative_mode_wrong_password(wharfd):
    c = wharfd("--non-rfc2577").connect()
    c.command("USER carol")
    assert c.command("PASS wrong").raw == b"530 Login incorrect.\r\n"


@pytest.mark.parametrize("mode", [(), ("--non-rfc2577",)])
def test_anonymous_only_mode(wharfd, mode):
    server = wharfd("-A", *mode)
    c = server.connect()
    assert c.command("USER carol").raw == b"530 Sorry, only anonymous ftp allowed\r\n"
    assert c.command(f"PASS {PASSWORD}").raw == b"503 Login with USER first.\r\n"
    # Change-root accounts and anonymous logins are let through.
    c.login("alice")
    c2 = server.connect()
    c2.login("ftp", "")


# ---------------------------------------------------------------- sequence

def test_pass_before_user_and_after_login(control):
    assert control.command(f"PASS {PASSWORD}").raw == b"503 Login with USER first.\r\n"
    control.login("carol")
    assert control.command(f"PASS {PASSWORD}").raw == b"503 Login with USER first.\r\n"
    assert pwd(control) == f"{HOME}/carol"


def test_second_user_replaces_the_first(control):
    control.command("USER carol")
    assert control.command("USER erin").code == 331
    assert control.command(f"PASS {PASSWORD}").raw == b"230 User erin logged in.\r\n"


def test_second_user_refused_leaves_no_account_to_log_into(control):
    control.command("USER carol")
    control.command("USER nosuch")
    assert control.command(f"PASS {PASSWORD}").raw == b"530 Login incorrect.\r\n"


def test_user_while_logged_in_ends_the_login(control):
    control.login("carol")
    assert control.command("USER erin").code == 331
    # The old login is gone even before the new one completes.
    assert control.command("PWD").code == 530
    control.command(f"PASS {PASSWORD}")
    assert pwd(control) == f"{HOME}/erin"


@pytest.mark.parametrize("user,password", [("ftp", ""), ("alice", PASSWORD)])
def test_guest_and_change_root_logins_cannot_change_user(wharfd, user, password):
    c = wharfd().connect()
    c.login(user, password)
    assert c.command("USER carol").raw == b"530 Can't change user from guest login.\r\n"
    assert pwd(c) == "/"
    assert c.command("PASS x").raw == b"503 Login with USER first.\r\n"


# ---------------------------------------------------------------- bad input

ODD_NAMES = ["x" * 500, "carol x", "caf\xe9\x80", "%s%n%x%d", "%99999999s", "\x7fcarol"]


@pytest.mark.parametrize("name", ODD_NAMES)
def test_odd_names_are_echoed_verbatim_and_fail(wharfd, syslog, name):
    c = wharfd("-l").connect()
    r = c.command(f"USER {name}")
    assert r.raw == b"331 Password required for " + name.encode("latin-1") + b".\r\n"
    assert c.command("PASS " + "p" * 500).raw == b"530 Login incorrect.\r\n"
    # The log line names at most nine characters of it, control characters escaped.
    r = syslog.wait_for(r"^FTP LOGIN FAILED FROM localhost, ", mark=syslog.start, pid=c.child.pid)
    logged = name.encode("latin-1")[:9].replace(b"\x7f", b"\\x7f")
    assert r.message.encode("latin-1") == b"FTP LOGIN FAILED FROM localhost, " + logged


@pytest.mark.parametrize("name", ["x" * 500, "%s%n"])
def test_odd_names_informative_mode(wharfd, name):
    c = wharfd("--non-rfc2577").connect()
    assert c.command(f"USER {name}").raw == f"530 User {name} access denied.\r\n".encode()


def test_password_never_reaches_log_or_reply(wharfd, syslog):
    secret = "Zq9%s-Unique-Pw"
    c = wharfd("-l", "-l", "-d").connect()
    replies = b""
    # (An anonymous password is an address, logged by design in debug mode.)
    for user in ("carol", "nosuch", "bob"):
        replies += c.command(f"USER {user}").raw + c.command(f"PASS {secret}").raw
    c.command("QUIT")
    c.wait_exit()
    assert secret.encode() not in replies
    records = syslog.since(syslog.start, c.child.pid)
    assert any("PASS" in r.message for r in records)   # the debug echo is there
    assert not [r for r in records if "Zq9" in r.message]


# ---------------------------------------------------------------- account policy

@pytest.mark.parametrize("lines,refused", [
    (["alice # leaves on friday"], {"alice"}),
    (["alice2", "#carol", "", "   # carol"], set()),
    (["\t  erin"], {"erin"}),
    (["@staff"], {"carol"}),                      # supplementary group
    (["@staff,more text"], {"carol"}),
    (["@erin"], {"erin"}),                        # primary group
    (["@nosuchgroup"], set()),
    (["@"], {"alice", "carol", "erin"}),
    (["@ # everybody"], {"alice", "carol", "erin"}),
])
def test_ftpusers_entries(wharfd, etc_file, lines, refused):
    etc_file("ftpusers", "".join(line + "\n" for line in lines))
    server = wharfd("--non-rfc2577")
    for user in ("alice", "carol", "erin"):
        r = server.connect().command(f"USER {user}")
        assert r.code == (530 if user in refused else 331), (user, r)


@pytest.mark.parametrize("listed", ["ftp", "anonymous"])
def test_ftpusers_can_refuse_anonymous_logins(wharfd, etc_file, listed):
    etc_file("ftpusers", listed + "\n")
    server = wharfd("--non-rfc2577")
    for name in ("ftp", "anonymous"):
        assert server.connect().command(f"USER {name}").raw == f"530 User {name} access denied.\r\n".encode()
    c = wharfd().connect()
    assert c.command("USER anonymous").raw == b"331 Password required for anonymous.\r\n"
    assert c.command("PASS x").raw == b"530 Login incorrect.\r\n"


def test_anonymous_without_ftp_account(wharfd, etc_file):
    passwd = open("/etc/passwd").read()
    etc_file("passwd", "".join(l + "\n" for l in passwd.splitlines() if not l.startswith("ftp:")))
    assert wharfd("--non-rfc2577").connect().command("USER anonymous").raw == \
        b"530 User anonymous unknown.\r\n"


def test_shell_list_decides(wharfd, etc_file):
    etc_file("shells", "/bin/bash\n")
    server = wharfd("--non-rfc2577")
    # erin's empty shell field stands for /bin/sh, and so does carol's.
    for user in ("erin", "carol"):
        assert server.connect().command(f"USER {user}").raw == f"530 User {user} access denied.\r\n".encode()
    assert server.connect().command("USER alice").code == 331


@pytest.mark.parametrize("lines", [["@"], ["@staff"], ["  carol  # chrooted"]])
def test_ftpchroot_entries_change_the_root(wharfd, etc_file, lines):
    etc_file("ftpchroot", "".join(line + "\n" for line in lines))
    c = wharfd().connect()
    c.login("carol")
    assert pwd(c) == "/"
    assert c.command("USER erin").raw == b"530 Can't change user from guest login.\r\n"


# ---------------------------------------------------------------- password database

def today():
    return int(time.time() // 86400)


EXPIRY_CASES = [
    # lastchg, max, expire -> informative PASS reply (None: logs in)
    ("{t}", "", "{t}", None),                 # expiry day itself still valid
    ("{t}", "", "{y}", "Account is expired."),
    ("{d10}", "10", "", None),                # changed D, max N: valid through D + N
    ("{d10}", "9", "", "Password has expired."),
    ("{d10}", "9", "{y}", "Account is expired."),   # both: the account is named
    ("0", "1", "", None),
    ("{d10}", "0", "0", None),
    ("", "", "", None),                       # empty fields: the library's -1, not set
    ("", "1", "", None),
]


@pytest.mark.parametrize("lastchg,maximum,expire,failure", EXPIRY_CASES)
def test_shadow_expiry(wharfd, append_etc, lastchg, maximum, expire, failure):
    t = today()
    values = dict(t=t, y=t - 1, d10=t - 10)
    home = f"{HOME}/carol"
    sha = open("/etc/shadow").read().split("alice:")[1].split(":")[0]
    append_etc("passwd", f"zed:x:2004:2004:Zed:{home}:/bin/sh")
    append_etc("shadow", f"zed:{sha}:{lastchg.format(**values)}:0:{maximum}:7::{expire.format(**values)}:")
    c = wharfd("--non-rfc2577").connect()
    assert c.command("USER zed").code == 331
    r = c.command(f"PASS {PASSWORD}")
    if failure is None:
        assert r.raw == b"230 User zed logged in.\r\n"
    else:
        assert r.raw == f"530 {failure}\r\n".encode()
        c2 = wharfd().connect()
        c2.command("USER zed")
        assert c2.command(f"PASS {PASSWORD}").raw == b"530 Login incorrect.\r\n"


@pytest.mark.parametrize("field,password,works", [
    ("{sha}", PASSWORD, True),    # a full hash in passwd: no shadow lookup, no expiry
    ("", "", False),              # an empty field refuses everything
    ("", PASSWORD, False),
    ("x", "x", False),            # a placeholder without shadow entry never matches
    ("*", "*", False),
])
def test_password_field_of_the_password_database(wharfd, append_etc, field, password, works):
    sha = open("/etc/shadow").read().split("alice:")[1].split(":")[0]
    append_etc("passwd", f"yul:{field.format(sha=sha)}:2004:2004:Yul:{HOME}/carol:/bin/sh")
    # An expired shadow entry that must not be consulted for a full hash.
    if field:
        append_etc("shadow", "yvonne:*:1:::::1:")
    if field.startswith("{"):
        append_etc("shadow", f"yul:{sha}:1:0:1:7::1:")
    c = wharfd().connect()
    c.command("USER yul")
    r = c.command(f"PASS {password}")
    assert r.code == (230 if works else 530), r


# ---------------------------------------------------------------- set-up failure

# (uid_t)-1 and (gid_t)-1 are ids that seteuid and setegid refuse.
SETUP_FAILURES = [
    ("dave", None, "550 Can't change root."),   # listed in ftpchroot below, home missing
    ("uu", "uu:x:4294967295:2004:U:{home}/carol:/bin/sh", "550 Can't set uid."),
    ("gg", "gg:x:2004:4294967295:G:{home}/carol:/bin/sh", "550 Can't set gid."),
]


@pytest.mark.parametrize("user,account,reply", SETUP_FAILURES)
def test_setup_failure_logs_out_and_counts(wharfd, etc_file, append_etc, user, account, reply):
    etc_file("ftpchroot", "dave\n")
    if account:
        sha = open("/etc/shadow").read().split("alice:")[1].split(":")[0]
        append_etc("passwd", account.format(home=HOME))
        append_etc("shadow", f"{user}:{sha}:19000:0:99999:7:::")
    c = wharfd().connect()
    c.command(f"USER {user}")
    assert c.command(f"PASS {PASSWORD}").raw == (reply + "\r\n").encode()
    assert c.command("PWD").code == 530
    # The failure counts: the next USER is answered, then the server waits a second.
    start = time.time()
    c.send("USER carol\r\nPASS " + PASSWORD + "\r\n")
    assert c.reply().code == 331
    assert c.reply().raw == b"230 User carol logged in.\r\n"
    assert time.time() - start >= 0.9


def test_guest_setup_failure(wharfd, etc_file):
    passwd = open("/etc/passwd").read()
    etc_file("passwd", passwd.replace(f":{FIXTURE}/srv/ftp:", f":{FIXTURE}/srv/missing:"))
    c = wharfd().connect()
    c.command("USER ftp")
    assert c.command("PASS x").raw == b"550 Can't set guest privileges.\r\n"
    assert c.command("PWD").code == 530
    assert c.command("USER carol").code == 331


# ---------------------------------------------------------------- failure delays

@pytest.mark.slow
def test_failure_delays_and_the_sixth_failure(wharfd, syslog):
    c = wharfd().connect()
    for delay in range(6):
        assert c.command("USER carol").code == 331
        start = time.time()
        r = c.command("PASS wrong")
        elapsed = time.time() - start
        assert delay - 0.1 <= elapsed < delay + 0.9, (delay, elapsed)
        assert r.raw == b"530 Login incorrect.\r\n"
    # The sixth failure is answered like the others, then the server gives up.
    assert c.read_all() == b"421 Service not available, closing control connection.\r\n"
    assert c.wait_exit() == 0
    # Logged even without the logging option.
    r = syslog.wait_for(r"^repeated login failures from localhost$", mark=syslog.start, pid=c.child.pid)
    assert r.priority == "notice"


@pytest.mark.slow
def test_successful_login_resets_the_failure_count(control):
    for _ in range(2):
        control.command("USER carol")
        control.command("PASS wrong")
    control.command("USER carol")
    assert control.command(f"PASS {PASSWORD}").code == 230
    control.command("USER erin")
    start = time.time()
    assert control.command("PASS wrong").code == 530
    assert time.time() - start < 0.5


def test_missing_accounts_cost_a_password_check_too(wharfd):
    """PASS for a missing or expired account runs crypt on a stand-in hash of
    the system's default method, so its time does not give the name away."""
    def fastest(user):
        times = []
        for _ in range(3):
            c = wharfd().connect()
            c.command(f"USER {user}")
            start = time.perf_counter()
            assert c.command("PASS wrong").code == 530
            times.append(time.perf_counter() - start)
        return min(times)
    real, missing = fastest("carol"), fastest("nosuch")   # carol's hash is yescrypt
    assert missing > real / 3, (real, missing)
