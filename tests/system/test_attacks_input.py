"""Hostile input on the control connection: format directives in every
argument, lines of a megabyte, floods of Telnet commands and NUL bytes,
patterns built to exhaust time or memory, and passwords that must stay out
of the debug log however they arrive. The server answers each in bounded
time and memory and the session goes on."""
import os
import re
import shutil
import threading
import time

import pytest

from conftest import TIMEOUT
from robust_support import SANITIZED, memory_bound, peak_kib
from transfer_support import (CAROL_HOME, login_in, passive, put_file, read_to_end, send_urgent, stalled_retrieve,
                              work_area)

F = "%s%n%x%p%99999999d%1$s"


@pytest.fixture
def area():
    path = work_area("attacks-input")
    yield path
    shutil.rmtree(path, ignore_errors=True)


# ---------------------------------------------------------------- format directives

def test_format_directives_come_back_verbatim(wharfd, area, syslog):
    control = login_in(wharfd("-l", "-l", "-d"), area, "I")
    missing = f"550 {F}: No such file or directory.\r\n".encode()
    cases = [
        (f"CWD {F}", missing),
        (f"CWD ~{F}", f"550 ~{F}: No such file or directory.\r\n".encode()),
        (f"RETR {F}", missing),
        (f"SIZE {F}", f"550 {F}: not a plain file.\r\n".encode()),
        (f"MDTM {F}", f"550 {F}: No such file or directory\r\n".encode()),
        (f"DELE {F}", missing),
        (f"RMD {F}", missing),
        (f"RNFR {F}", missing),
        (f"SITE CHMOD 644 {F}", missing),
        (f"NLST {F}", missing),
        (f"STOR {F}/x", f"553 {F}/x: No such file or directory.\r\n".encode()),
        (f"APPE {F}/x", f"553 {F}/x: No such file or directory.\r\n".encode()),
        (f"STAT {F}", f"211- status of {F}:\r\n{F}: No such file or directory\r\n211 End of Status\r\n".encode()),
        (f"SITE UMASK {F}", f"500 'SITE UMASK {F}': command not recognized\r\n".encode()),
        (f"SITE {F}", f"500 'SITE {F.upper()}': command not recognized\r\n".encode()),
        (f"HELP {F}", f"502 Unknown command {F.upper()}.\r\n".encode()),
        (f"HELP SITE {F}", f"502 Unknown command {F.upper()}.\r\n".encode()),
        (f"TYPE {F}", f"500 'TYPE {F}': command not recognized\r\n".encode()),
        (f"PORT {F}", f"500 'PORT {F}': command not recognized\r\n".encode()),
        (f"EPRT |1|{F}|1025|", f"500 'EPRT |1|{F}|1025|': syntax error\r\n".encode()),
        (f"REST {F}", f"500 'REST {F}': command not recognized\r\n".encode()),
        (f"{F} {F}", f"500 '{F.upper()} {F}': command not recognized\r\n".encode()),
        (f"MKD {F}", f'257 "{area}/{F}" new directory created.\r\n'.encode()),
        (f"RNFR {F}", b"350 File exists, ready for destination name\r\n"),
        (f"RNTO {F}.2", b"250 RNTO command successful.\r\n"),
    ]
    for line, expected in cases:
        assert control.command(line).raw == expected, line
    assert os.path.isdir(os.path.join(area, F + ".2"))
    # A file of that name goes both ways.
    sock = passive(control)
    control.send(f"STOR {F}\r\n")
    assert control.reply().raw == f"150 Opening BINARY mode data connection for '{F}'.\r\n".encode()
    sock.sendall(b"data")
    sock.close()
    assert control.reply().code == 226
    sock = passive(control)
    control.send(f"RETR {F}\r\n")
    assert control.reply().raw == f"150 Opening BINARY mode data connection for '{F}' (4 bytes).\r\n".encode()
    assert read_to_end(sock) == b"data"
    assert control.reply().code == 226
    # Log lines name the paths as they are.
    pid = control.child.pid
    for message in (f"mkdir {area}/{F}", f"rename {area}/{F} {area}/{F}.2", f"put {area}/{F} = 4 bytes",
                    f"get {area}/{F} = 4 bytes", f"command: HELP {F}"):
        syslog.wait_for("^" + re.escape(message) + "$", mark=syslog.start, pid=pid)
    # A new login with directives in both words.
    assert control.command(f"USER {F}").raw == f"331 Password required for {F}.\r\n".encode()
    assert control.command(f"PASS {F}").raw == b"530 Login incorrect.\r\n"


# ---------------------------------------------------------------- long lines and floods

def flood(control, data, expect_bytes=None):
    """Sends `data` while reading whatever comes back; then NOOP must be
    answered. Returns what arrived before the NOOP reply and the time."""
    sent = threading.Event()

    def send():
        control.sock.sendall(data + b"NOOP\r\n")
        sent.set()

    started = time.time()
    threading.Thread(target=send, daemon=True).start()
    got = b""
    noop = b"200 NOOP command successful.\r\n"
    while not got.endswith(noop):
        chunk = control.sock.recv(1 << 20)
        assert chunk, "connection closed"
        got += chunk
    assert sent.wait(10)
    return got[:-len(noop)], time.time() - started


@pytest.mark.parametrize("logged_in", [False, True])
def test_megabyte_lines_are_answered_in_pieces_without_growing(wharfd, logged_in):
    control = wharfd().connect()
    if logged_in:
        control.login("carol")
    pid = control.child.pid
    before = peak_kib(pid)
    got, spent = flood(control, b"NOOP " + b"a" * (1 << 20) + b"\r\n")
    # One refusal for the whole line; nothing of its rest is acted upon.
    assert got == b"500 'NOOP " + b"a" * 506 + b"': command not recognized\r\n", got[:200]
    assert spent < 10
    assert memory_bound(peak_kib(pid) - before, 1024), (before, peak_kib(pid))


def test_the_tail_of_an_overlong_line_never_runs(wharfd, area):
    """A long name that a front end passes on, with a command in its tail
    just past the line limit: the line is refused once and its tail is
    dropped with it, whatever command word it starts with."""
    put_file(os.path.join(area, "important.txt"), b"keep me")
    control = login_in(wharfd(), area, "I")
    for word in ("SIZE ", "RETR ", "MDTM ", "PASS "):
        line = word + "x" * (511 - len(word)) + "DELE important.txt"
        control.send(line + "\r\n")
        echo = b"PASS ???" if word == "PASS " else line[:511].encode()
        assert control.reply().raw == b"500 '" + echo + b"': command not recognized\r\n", word
        assert control.command("NOOP").raw == b"200 NOOP command successful.\r\n", word
    assert open(os.path.join(area, "important.txt"), "rb").read() == b"keep me"


@pytest.mark.parametrize("data,answers", [
    (b"\xff\xf1" * 500_000, b""),                             # IAC NOP: dropped
    (b"\xff\xf4\xff\xf2" * 250_000, b""),                     # IP + DM in band: dropped
    (b"\xff\xfd\x01" * 300_000, b"\xff\xfc\x01" * 300_000),   # DO: each refused at once
    (b"\xff\xfb\x18" * 300_000, b"\xff\xfe\x18" * 300_000),   # WILL
    (b"\0" * 1_000_000 + b"\r\n", None),
    (b"\xff\xff" * 500_000 + b"\r\n", None),                            # half a megabyte of data byte 255
], ids=["nop", "interrupt", "do", "will", "nul", "escaped-iac"])
def test_telnet_and_nul_floods(wharfd, data, answers):
    control = wharfd().connect()
    control.login("carol")
    pid = control.child.pid
    before = peak_kib(pid)
    got, spent = flood(control, data)
    if answers is not None:
        assert got == answers
    else:
        assert all(line.startswith(b"500 ") for line in got.split(b"\r\n")[:-1])
    assert spent < 20
    assert memory_bound(peak_kib(pid) - before, 1024)
    assert control.command("PWD").code == 257


# ---------------------------------------------------------------- exhausting patterns

# Each within the line limit, with the directory's name in front.
EXHAUSTING = ["{a,b}" * 40, "{*,*}" * 30, "{" * 120 + "a" + "}" * 120, "*/../" * 12 + "*",
              "{.,..}/" * 30, "[" * 150 + "]" * 150, "*" * 300]


@pytest.mark.parametrize("command", ["CWD", "RETR", "STOR", "DELE", "MKD", "RNFR", "MDTM", "SITE CHMOD 644",
                                     "LIST", "STAT"])
def test_exhausting_patterns_behind_a_tilde(wharfd, area, command):
    """Every path argument that starts with a tilde goes through the bounded
    expansion, whatever the command (in a directory of this test's own, so
    that what a pattern matches may be touched: twenty subdirectories make
    "*/../" patterns multiply)."""
    if SANITIZED and command != "CWD":
        pytest.skip("a sanitizer build walks the bounded expansion some thirty times slower: one command carries it")
    for i in range(20):
        os.mkdir(os.path.join(area, f"d{i:02d}"))
    control = wharfd().connect()
    control.login("carol")
    control.sock.settimeout(300 if SANITIZED else TIMEOUT)
    where = os.path.relpath(area, CAROL_HOME)
    pid = control.child.pid
    before = peak_kib(pid)
    for pattern in EXHAUSTING:
        started = time.time()
        if command in ("LIST", "RETR", "STOR"):
            sock = passive(control)
            control.send(f"{command} ~/{where}/{pattern}\r\n")
            reply = control.reply()
            if reply.code == 150:
                read_to_end(sock) if command != "STOR" else sock.close()
                reply = control.reply()
            sock.close()
        else:
            control.send(f"{command} ~/{where}/{pattern}\r\n")
            reply = control.reply()
        assert SANITIZED or time.time() - started < 2, (command, pattern)
        assert reply.code != 421, reply
    assert control.command("NOOP").code == 200
    assert memory_bound(peak_kib(pid) - before, 16 * 1024), (before, peak_kib(pid))


# ---------------------------------------------------------------- passwords and the log

SECRET = "Qx7Zv9Kp2Wm4Ht8"


def leaked(syslog, pid, secret):
    """Log records of `pid` holding any eight characters of `secret`."""
    pieces = {secret[i:i + 8] for i in range(len(secret) - 7)}
    return [r for r in syslog.since(syslog.start, pid) if any(p in r.message for p in pieces)]


def test_passwords_stay_out_of_the_debug_log_however_sent(wharfd, area, syslog):
    server = wharfd("-d", "-l", "-l")
    pids = []

    def attempt(*lines):
        control = server.connect()
        pids.append(control.child.pid)
        for line in lines[:-1]:
            control.command(line)
        reply = control.command(lines[-1])
        control.close()
        return reply.raw

    longest = (SECRET * 40)[:504]       # "PASS " + this + CR LF fills a line
    for line in (f"pass {SECRET}a", f"Pass {SECRET}b", f"PASS {longest}", f"PASS  {SECRET}c"):
        assert attempt("USER carol", line) == b"530 Login incorrect.\r\n", line
    # Lines whose word only begins with PASS are refused, and hidden as well.
    odd = {" PASS ": "f", "\tpass ": "g", "PASS\t": "h", "PASS\xa0": "i", "PASS\xe9\xff\xff": "j", "PASSWORD ": "k"}
    for start, mark in odd.items():
        reply = attempt("USER carol", start + SECRET + mark)
        assert reply == b"500 'PASS ???': command not recognized\r\n", (start, reply)
    # A guest name given first and replaced: the password is hidden again.
    assert attempt("USER ftp", "USER carol", f"PASS {SECRET}d") == b"530 Login incorrect.\r\n"
    # A PASS sent urgently during a transfer waits in the urgent line.
    put_file(os.path.join(area, "big"), b"x" * (40 << 20))
    control = login_in(server, area, "I")
    pids.append(control.child.pid)
    sock, _ = stalled_retrieve(control, "big")
    send_urgent(control, f"PASS {SECRET}e\r\n")
    time.sleep(0.3)
    read_to_end(sock)
    assert control.reply().code == 226
    assert control.reply().raw == b"503 Login with USER first.\r\n"
    control.command("QUIT")
    control.wait_exit()
    assert syslog.wait_for(r"^command: PASS  \?\?\?$", mark=syslog.start, pid=pids[-1])
    assert syslog.wait_for(r"^command: \\tpass  \?\?\?$", mark=syslog.start)   # the blank shown escaped
    for pid in pids:
        assert leaked(syslog, pid, SECRET + "a" + SECRET + "b" + longest + SECRET + "cde" + "".join(
            SECRET + mark for mark in odd.values())) == []


def test_an_overlong_password_stays_out_of_the_debug_log(wharfd, syslog):
    control = wharfd("-d").connect()
    pid = control.child.pid
    password = (SECRET * 40)[:700]
    assert control.command("USER carol").code == 331
    control.send(f"PASS {password}\r\n")
    assert control.command("NOOP").code in (200, 500, 530)
    control.command("QUIT")
    control.wait_exit()
    assert leaked(syslog, pid, password) == []
