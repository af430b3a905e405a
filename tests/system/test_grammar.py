"""The command interpreter as a client sees it before login: the replies of
the simple commands, the login check, syntax errors and rejected lines."""
import socket

import pytest

NOT_LOGGED_IN = b"530 Please login with USER and PASS.\r\n"


def syntax_error(line):
    return b"500 '" + line + b"': syntax error\r\n"


def not_recognized(line):
    return b"500 '" + line + b"': command not recognized\r\n"


# (line sent, exact bytes of every reply it draws)
CASES = [
    (b"NOOP", b"200 NOOP command successful.\r\n"),
    (b"noop", b"200 NOOP command successful.\r\n"),
    (b"NOOP x", syntax_error(b"NOOP x")),
    (b"TYPE A", b"200 Type set to A.\r\n"),
    (b"type a n", b"200 Type set to A.\r\n"),
    (b"TYPE A T", b"504 Form must be N.\r\n"),
    (b"TYPE A C", b"504 Form must be N.\r\n"),
    (b"TYPE A B", syntax_error(b"TYPE A B")),
    (b"TYPE E", b"504 Type E not implemented.\r\n"),
    (b"TYPE I", b"200 Type set to I.\r\n"),
    (b"TYPE L", b"200 Type set to L (byte size 8).\r\n"),
    (b"TYPE L8", b"200 Type set to L (byte size 8).\r\n"),
    (b"TYPE L 8", b"200 Type set to L (byte size 8).\r\n"),
    (b"TYPE L 7", b"504 Byte size must be 8.\r\n"),
    (b"TYPE Q", not_recognized(b"TYPE Q")),
    (b"TYPE", syntax_error(b"TYPE")),
    (b"STRU F", b"200 STRU F ok.\r\n"),
    (b"STRU R", b"504 Unimplemented STRU type.\r\n"),
    (b"STRU P", b"504 Unimplemented STRU type.\r\n"),
    (b"MODE S", b"200 MODE S ok.\r\n"),
    (b"MODE B", b"502 Unimplemented MODE type.\r\n"),
    (b"MODE C", b"502 Unimplemented MODE type.\r\n"),
    (b"MODE F", syntax_error(b"MODE F")),
    (b"ALLO 100", b"202 ALLO command ignored.\r\n"),
    (b"ALLO 100 R 10", b"202 ALLO command ignored.\r\n"),
    (b"ALLO", syntax_error(b"ALLO")),
    (b"REST 100", b"350 Restarting at 100. Send STORE or RETRIEVE to initiate transfer.\r\n"),
    (b"REST 123456789012345678901234567890",
     b"350 Restarting at 9223372036854775807. Send STORE or RETRIEVE to initiate transfer.\r\n"),
    (b"REST -1", not_recognized(b"REST -1")),
    (b"ABOR", b"225 ABOR command successful.\r\n"),
    (b"XYZZY", not_recognized(b"XYZZY")),
    (b"xyzzy plugh", not_recognized(b"XYZZY plugh")),
    (b"", not_recognized(b"")),
    (b"REIN", b"502 REIN command not implemented.\r\n"),
    (b"acct x", b"502 ACCT command not implemented.\r\n"),
    (b"SMNT", b"502 SMNT command not implemented.\r\n"),
    (b"MAIL x y", b"502 MAIL command not implemented.\r\n"),
    (b"AUTH TLS", b"502 AUTH command not implemented.\r\n"),
    (b"PBSZ 0", b"502 PBSZ command not implemented.\r\n"),
    (b"PROT P", b"502 PROT command not implemented.\r\n"),
    (b"CCC", b"502 CCC command not implemented.\r\n"),
    (b"SITE", not_recognized(b"SITE")),
    (b"site frob x", not_recognized(b"SITE FROB x")),
    (b"SITE  IDLE", syntax_error(b"SITE  IDLE")),
    (b"USER ", not_recognized(b"USER ")),
    (b"PASS", syntax_error(b"PASS")),
    # The login check answers first; the rest of the line is still checked.
    (b"RETR", NOT_LOGGED_IN + syntax_error(b"RETR")),
    (b"RETR x", NOT_LOGGED_IN),
    (b"CWD ~", NOT_LOGGED_IN),
    (b"STAT /", NOT_LOGGED_IN),
    (b"LIST", NOT_LOGGED_IN),
    (b"NLST x", NOT_LOGGED_IN),
    (b"FEAT", NOT_LOGGED_IN),
    (b"OPTS UTF8 ON", NOT_LOGGED_IN),
    (b"PASV", NOT_LOGGED_IN),
    (b"EPSV", NOT_LOGGED_IN),
    (b"EPSV 3", NOT_LOGGED_IN),
    (b"LPSV", NOT_LOGGED_IN),
    (b"PORT 127,0,0,1,4,1", NOT_LOGGED_IN),
    (b"EPRT |1|127.0.0.1|1234|", NOT_LOGGED_IN),
    (b"SITE UMASK", NOT_LOGGED_IN),
    (b"SITE CHMOD 755 x", NOT_LOGGED_IN),
    (b"SITE IDLE 60", NOT_LOGGED_IN),
    (b"MKD d", NOT_LOGGED_IN),
    (b"SIZE f", NOT_LOGGED_IN),
    (b"PWD", NOT_LOGGED_IN),
    (b"CDUP", NOT_LOGGED_IN),
    (b"RNTO b", NOT_LOGGED_IN),
    (b"RNFR a", NOT_LOGGED_IN),
]


@pytest.mark.parametrize("line,expected", CASES, ids=[c[0].decode() or "empty" for c in CASES])
def test_reply_bytes(control, line, expected):
    control.send(line + b"\r\n")
    got = b""
    while len(got) < len(expected):
        got += control.read_line()
    assert got == expected
    # Nothing more follows: the next command is answered next.
    assert control.command("NOOP").code == 200


def test_syst(wharfd):
    c = wharfd().connect()
    r = c.command("SYST")
    assert r.code == 215 and r.text.startswith("UNIX Type: L8 Version: Linux ")
    assert wharfd("-q").connect().command("SYST").raw == b"215 UNIX Type: L8\r\n"


def test_a_carriage_return_ends_the_line(control):
    control.send(b"NOOP\rignored text\r\n")
    assert control.reply().raw == b"200 NOOP command successful.\r\n"
    assert control.command("NOOP").code == 200


def test_an_overlong_line_is_rejected_once(control):
    control.send(b"NOOP " + b"a" * 595 + b"\r\n")
    # The first 511 characters are refused; the rest of the line is dropped.
    assert control.reply().raw == not_recognized(b"NOOP " + b"a" * 506)
    assert control.command("NOOP").raw == b"200 NOOP command successful.\r\n"


def test_a_rejection_after_a_syntax_error_is_still_answered(control):
    assert control.command("NOOP A").raw == syntax_error(b"NOOP A")
    assert control.command("XYZZY").raw == not_recognized(b"XYZZY")


@pytest.mark.parametrize("junk", [
    b"\x00\x00\x00", b"NO\x00OP", b"\xff" * 50 + b"NOOP", b"A" * 100_000, b"\x80\xfe\xc3\xa9",
    b"%s%n%x%p", b"USER %s%s%n",
])
def test_bad_input_never_kills_the_session(control, junk):
    control.send(junk + b"\r\n")
    control.send(b"NOOP\r\n")
    # Every reply to the junk is a complete reply line; NOOP is answered after them.
    while True:
        r = control.reply()
        assert r.raw.endswith(b"\r\n") and r.code in (200, 500, 502, 331, 530)
        if r.raw == b"200 NOOP command successful.\r\n":
            break


def test_format_directives_are_echoed_verbatim(control):
    assert control.command("XYZ %s%n%d").raw == not_recognized(b"XYZ %s%n%d")


def test_telnet_negotiation_is_refused(control):
    control.send(b"\xff\xfd\x18\xff\xfb\x01NOOP\r\n")
    assert control.read_exact(6) == b"\xff\xfc\x18\xff\xfe\x01"
    assert control.reply().code == 200


def test_debug_mode_echoes_commands_and_replies(wharfd, syslog):
    c = wharfd("-d").connect()
    c.command("NOOP")
    c.command("USER someone")
    c.command("PASS Secret99")
    pid = c.child.pid
    syslog.wait_for(r"^command: NOOP$", mark=syslog.start, pid=pid)
    syslog.wait_for(r"^command: USER someone$", mark=syslog.start, pid=pid)
    hidden = syslog.wait_for(r"^command: PASS ", mark=syslog.start, pid=pid)
    assert hidden.message == "command: PASS  ???" and hidden.priority == "debug"
    records = [r.message for r in syslog.since(syslog.start, pid)]
    assert not [m for m in records if "Secret99" in m]
    # Every reply is two records: the code prefix, then the text.
    i = records.index("<--- 200 ")
    assert records[i + 1] == "NOOP command successful."


def test_a_vanished_client_ends_the_session_cleanly(control):
    control.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    control.send(b"HELP\r\n" * 200)
    control.sock.close()
    assert control.wait_exit() in (0, 255)


def test_an_overlong_password_is_not_echoed(control):
    assert control.command("USER carol").code == 331
    control.send(b"PASS " + b"p" * 506 + b"tail-of-the-secret\r\n")
    assert control.reply().raw == not_recognized(b"PASS ???")
    # The rest of the line is dropped with it: NOOP is answered next.
    assert control.command("NOOP").raw == b"200 NOOP command successful.\r\n"
    # Other over-long lines are echoed as they are.
    control.send(b"NOOP " + b"n" * 600 + b"\r\n")
    assert control.reply().raw.startswith(b"500 'NOOP nnnn")
