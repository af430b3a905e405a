"""Start-up as a client and an administrator see it: the greeting, the
administrator files, the command line's own output and exit statuses."""
import re
import socket
import subprocess

import pytest

from conftest import TIMEOUT, WHARFD, Control, run_wharfd
from launcher import Launcher


def test_greeting_names_host_package_and_version(control):
    assert control.greeting.raw.endswith(b" FTP server (Velmora 2.1) ready.\r\n")
    assert control.greeting.lines == [control.greeting.text]


def test_greeting_without_version(wharfd):
    c = wharfd("-q").connect()
    assert c.greeting.raw.endswith(b" FTP server ready.\r\n")
    assert b"Velmora" not in c.greeting.raw


def test_welcome_lines_come_before_the_greeting(wharfd, etc_file):
    etc_file("ftpwelcome", "Welcome\n\nsecond line\n" + "x" * 3000 + "\n")
    c = wharfd().connect()
    raw = c.greeting.raw.split(b"\r\n")
    # An over-long line arrives in pieces of 2047 characters.
    assert raw[:5] == [b"220- Welcome", b"220- ", b"220- second line",
                       b"220- " + b"x" * 2047, b"220- " + b"x" * 953]
    assert raw[5].startswith(b"220 ") and raw[5].endswith(b"ready.")


def test_nologin_refuses_with_its_lines_and_exit_status_0(wharfd, etc_file):
    etc_file("nologin", "down for maintenance\nback soon\n")
    c = wharfd().connect(greeting=False)
    assert c.read_all() == (b"530- down for maintenance\r\n530- back soon\r\n"
                            b"530 System not available.\r\n")
    assert c.wait_exit() == 0


def test_ipv6_client_is_served_without_type_of_service_warning(wharfd, syslog):
    c = wharfd("-l", host="::1").connect()
    assert c.command("NOOP").code == 200
    r = syslog.wait_for(r"^connection from ", mark=syslog.start, pid=c.child.pid)
    assert r.message in ("connection from localhost [::1]", "connection from ::1")
    assert not [x for x in syslog.since(syslog.start, c.child.pid) if "IP_TOS" in x.message]


def test_logging_records_the_connection(wharfd, syslog):
    c = wharfd("-l").connect()
    r = syslog.wait_for(r"^connection from localhost \[127\.0\.0\.1\]$", mark=syslog.start, pid=c.child.pid)
    assert r.priority == "info" and r.ident == "wharfd" and r.facility == 11


def test_end_of_input_says_goodbye(control):
    control.sock.shutdown(socket.SHUT_WR)
    assert control.read_all() == b"221 You could at least say goodbye.\r\n"
    assert control.wait_exit() == 0


def test_quit(control):
    assert control.command("quit").raw == b"221 Goodbye.\r\n"
    assert control.wait_exit() == 0


@pytest.mark.parametrize("args,status,stderr", [
    (["extra"], 1, b"surplus arguments; try `"),
    (["--no-such-option"], 64, b"unrecognized option"),
    (["-u", "8"], 64, b"bad value for -u"),
    (["-t"], 64, b"requires an argument"),
])
def test_bad_command_lines(args, status, stderr):
    result = run_wharfd(*args)
    assert result.returncode == status
    assert stderr in result.stderr
    assert result.stdout == b""


def test_help_usage_and_version():
    help_text = run_wharfd("--help").stdout.decode()
    for piece in ("File Transfer Protocol daemon, offering PAM service 'ftp'.",
                  "server configured for anonymous service only", "--pidfile[=PIDFILE]",
                  "AUTH can be one of the following:", "passwd authentication",
                  "using PAM service 'ftp'", "neglect RFC 2577 by giving info on missing users"):
        assert piece in help_text
    usage = run_wharfd("--usage").stdout.decode()
    assert "[-46AdDlq?V]" in usage and "[--non-rfc2577]" in usage
    # The methods AUTH may name are documentation of --help, not options.
    assert "default" not in usage and "pam" not in usage
    version = run_wharfd("--version")
    assert version.returncode == 0
    lines = version.stdout.decode().splitlines()
    assert lines[0] == "wharfd (Velmora) 2.1"
    assert lines[-1] == "Written by many authors."


def test_a_reply_is_not_held_back_behind_an_unacknowledged_one(control):
    # Two replies in a row with no client data between them: the second must
    # not wait for the client's delayed acknowledgement of the first (about
    # 40 ms each on Linux). The median round keeps a loaded machine's
    # outliers out.
    import statistics
    import time
    rounds = []
    for _ in range(21):
        start = time.monotonic()
        control.send(b"NOOP\r\nNOOP\r\n")
        control.reply()
        control.reply()
        rounds.append(time.monotonic() - start)
    assert statistics.median(rounds) < 0.02


def test_local_host_name_not_found_is_logged_and_the_greeting_comes_first(syslog):
    """gethostname fails (strace makes uname(2) fail): the failure goes to
    the log, and the greeting, the first thing the client sees, and STAT
    name the host "localhost"."""
    launcher = Launcher("127.0.0.1", 0, ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=uname",
                                         "-e", "inject=uname:error=EFAULT", WHARFD])
    try:
        sock = socket.create_connection(("127.0.0.1", launcher.port), timeout=TIMEOUT)
        control = Control(sock, launcher.accept_one(TIMEOUT))
        assert control.read_line() == b"220 localhost FTP server (Velmora 2.1) ready.\r\n"
        assert control.command("STAT").lines[0] == " localhost FTP server status:"
        record = syslog.wait_for(r"^local host name: ", mark=syslog.start)
        assert (record.message, record.priority) == ("local host name: Bad address", "err")
        assert control.command("QUIT").code == 221
        assert control.wait_exit() == 0
    finally:
        launcher.close()


# Runs wharfd with standard input of the given kind inside a mount namespace
# that has a devpts of its own (the tests' /dev has no terminals); prints its
# exit status and then what it wrote on standard error.
BARE_START = r'''
import fcntl, os, socket, struct, subprocess, sys
wharfd, kind = sys.argv[1:3]
if kind == "terminal":
    master = os.open("/dev/pts/ptmx", os.O_RDWR | os.O_NOCTTY)
    fcntl.ioctl(master, 0x40045431, struct.pack("i", 0))                            # TIOCSPTLCK: unlock
    number = struct.unpack("I", fcntl.ioctl(master, 0x80045430, b"\0" * 4))[0]   # TIOCGPTN
    stdin = os.open(f"/dev/pts/{number}", os.O_RDWR | os.O_NOCTTY)
    assert os.isatty(stdin)
elif kind == "pipe":
    stdin = os.pipe()[0]
elif kind == "file":
    stdin = os.open("/dev/null", os.O_RDONLY)
else:  # a socket, but no connection
    stdin = socket.socket().detach()
done = subprocess.run([wharfd], stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=10)
sys.stdout.buffer.write(b"%d\n" % done.returncode + done.stderr)
'''


HOW_TO_RUN = (b"standard input is not a network connection; start it from inetd, xinetd or systemd, "
              b"or run it with -D")


@pytest.mark.parametrize("kind,reason", [("terminal", HOW_TO_RUN), ("pipe", HOW_TO_RUN), ("file", HOW_TO_RUN),
                                         ("unconnected socket", b"getpeername: Transport endpoint is not connected")])
def test_bare_start_without_a_connection_says_why_it_stops(kind, reason, syslog):
    done = subprocess.run(["unshare", "--mount", "sh", "-c",
                           'mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts && '
                           'exec /usr/bin/python3 -c "$0" "$1" "$2"', BARE_START, WHARFD, kind],
                          capture_output=True, timeout=30)
    assert done.returncode == 0, done.stderr
    status, _, stderr = done.stdout.partition(b"\n")
    assert (status, stderr) == (b"1", b"wharfd: " + reason + b"\n")
    assert syslog.wait_for("^" + re.escape(reason.decode()) + "$", mark=syslog.start).priority == "err"


def test_unknown_unprivileged_account_is_said_on_a_pipe(syslog):
    reason = "unprivileged account nosuch: no such account"
    started = run_wharfd("--unprivileged-user=nosuch")
    assert (started.returncode, started.stderr) == (1, f"wharfd: {reason}\n".encode())
    assert syslog.wait_for(rf"^{reason}$", mark=syslog.start).priority == "err"


@pytest.mark.parametrize("args,status,logged", [
    (["--unprivileged-user=nosuch"], 1, "unprivileged account nosuch: no such account"),
    (["--tls-cert=/nonexistent/cert.pem"], 1, "TLS certificate /nonexistent/cert.pem: No such file or directory"),
    (["-u", "8"], 64, None),   # a usage error, which the option parser prints itself
])
def test_a_failed_start_says_nothing_to_a_client_on_standard_error(args, status, logged, syslog):
    """inetd hands the connection over on 0, 1 and 2: descriptor 2 is then
    the client's, and the reason goes to the log alone."""
    listener = socket.create_server(("127.0.0.1", 0))
    with listener:
        client = socket.create_connection(listener.getsockname(), timeout=TIMEOUT)
        connection, _ = listener.accept()
    with connection:
        child = subprocess.Popen([WHARFD, *args], stdin=connection, stdout=connection, stderr=connection)
    control = Control(client, child)
    assert control.wait_exit() == status
    assert control.read_all() == b""
    if logged:
        assert syslog.wait_for(rf"^{re.escape(logged)}$", mark=syslog.start, pid=child.pid).priority == "err"
