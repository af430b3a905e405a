"""The data port commands over a real control connection: the exact replies
of PORT, EPRT, LPRT, PASV, EPSV and LPSV on IPv4, IPv6 and IPv4-mapped
connections, the anti-bounce rule, bad input, and the effective uid around
the passive bind.
"""
import re
import socket

import pytest

from conftest import TIMEOUT, WHARFD, Control, serving_process, status_field
from launcher import Launcher

USER = "carol"


def logged_in(server):
    control = server.connect()
    control.login(USER)
    return control


def effective_uid(pid):
    return int(status_field(pid, "Uid")[1])  # real, effective, saved, file system


@pytest.fixture
def mapped():
    """A control connection to a server on "::" reached from 127.0.0.1, so the
    server sees its client as ::ffff:127.0.0.1."""
    launcher = Launcher("::", 0, [WHARFD])
    sock = socket.create_connection(("127.0.0.1", launcher.port), timeout=TIMEOUT)
    child = launcher.accept_one(TIMEOUT)
    control = Control(sock, child)
    assert control.reply().code == 220
    control.login(USER)
    yield control
    control.close()
    launcher.close()
    if child.poll() is None:
        child.kill()
    child.wait()


def assert_one_reply(control, line, expected):
    """`line` gets exactly the reply `expected` (code and text), and nothing
    more: the next reply belongs to the NOOP that follows."""
    reply = control.command(line)
    assert (reply.code, reply.text) == expected, line
    assert control.command("NOOP").code == 200, line


IPV4_ACTIVE = [
    ("PORT 127,0,0,1,4,1", (200, "PORT command successful.")),
    ("PORT 127,0,0,1,4,0", (500, "Illegal PORT Command")),        # port 1024
    ("PORT 127,0,0,1,0,21", (500, "Illegal PORT Command")),
    ("PORT 127,0,0,2,4,1", (500, "Illegal PORT Command")),        # another host: bounce
    ("PORT 10,1,2,3,0,25", (500, "Illegal PORT Command")),
    ("PORT 383,0,0,1,4,1", (200, "PORT command successful.")),    # 383 wraps to 127
    ("PORT 127,0,0,1,260,1", (200, "PORT command successful.")),  # 260 wraps to 4
    # 300 digits clamp to the largest 64-bit number, whose low byte is 255.
    ("PORT " + "9" * 300 + ",0,0,1,4,1", (500, "Illegal PORT Command")),
    ("PORT 127,0,0,1," + "9" * 300 + ",1", (200, "PORT command successful.")),  # port 65281
    ("EPRT |1|127.0.0.1|1025|", (200, "EPRT command successful.")),
    ("EPRT !1!127.0.0.1!1025!", (200, "EPRT command successful.")),
    ("EPRT |2|::ffff:127.0.0.1|1025|", (200, "EPRT command successful.")),
    ("EPRT |1|127.0.0.1|66561|", (200, "EPRT command successful.")),  # 65536 + 1025
    ("EPRT |1|127.0.0.1|1024|", (500, "Illegal EPRT Command")),
    ("EPRT |1|127.0.0.2|1025|", (500, "Illegal EPRT Command")),
    ("EPRT |2|::1|1025|", (500, "Illegal EPRT Command")),
    ("EPRT |1|127.0.0.1|1025!", (500, "Illegal EPRT Command")),
    ("EPRT |3|127.0.0.1|1025|", (522, "Network protocol not supported, use (1,2)")),
    ("LPRT 4,4,127,0,0,1,2,4,1", (200, "LPRT command successful.")),
    ("LPRT 4,4,127,0,0,2,2,4,1", (500, "Illegal LPRT Command")),
    ("LPRT 4,4,127,0,0,256,2,4,1", (500, "Invalid address.")),
    ("LPRT 6,4,127,0,0,1,2,4,1", (500, "Invalid address.")),
    ("LPRT 6,16,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,2,4,1",
     (550, "LPRT address failure: 0000:0000:0000:0000:0000:0000:0000:0001,1025")),
]


def test_active_commands_on_ipv4(wharfd):
    control = logged_in(wharfd())
    for line, expected in IPV4_ACTIVE:
        assert_one_reply(control, line, expected)


def test_active_commands_on_ipv6(wharfd):
    control = logged_in(wharfd(host="::1"))
    for line, expected in [
        ("PORT 127,0,0,1,4,1", (500, "Illegal PORT Command")),     # no IPv4 address to name
        ("EPRT |2|::1|1025|", (200, "EPRT command successful.")),
        ("EPRT |2|::1|1024|", (500, "Illegal EPRT Command")),
        ("EPRT |2|::2|1025|", (500, "Illegal EPRT Command")),
        ("EPRT |1|127.0.0.1|1025|", (500, "Illegal EPRT Command")),
        ("LPRT 6,16,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,2,4,1", (200, "LPRT command successful.")),
        ("LPRT 6,16,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,2,2,4,1", (500, "Illegal LPRT Command")),
    ]:
        assert_one_reply(control, line, expected)


def test_active_commands_on_ipv4_mapped(mapped):
    for line, expected in [
        ("PORT 127,0,0,1,4,1", (200, "PORT command successful.")),
        ("PORT 127,0,0,2,4,1", (500, "Illegal PORT Command")),
        ("EPRT |1|127.0.0.1|1025|", (200, "EPRT command successful.")),
        ("EPRT |2|::ffff:127.0.0.1|1025|", (200, "EPRT command successful.")),
        ("EPRT |1|127.0.0.2|1025|", (500, "Illegal EPRT Command")),
        ("LPRT 4,4,127,0,0,1,2,4,1", (200, "LPRT command successful.")),
    ]:
        assert_one_reply(mapped, line, expected)


@pytest.mark.parametrize("line", [
    "PORT -1,0,0,1,4,1",
    "PORT 127,0,0,1,4",
    "PORT 127,0,0,1,4,1,7",
    "EPRT |||",
    "EPRT ||127.0.0.1|1025|",
    "EPRT |1||1025|",
    "EPRT |1|127.0.0.1||",
    "EPRT |1|" + "1" * 200 + "|1025|",
    "EPRT |2|" + "f" * 200 + "|1025|",
    "LPRT 4,4,127,0,0,1,2,4",                               # 8 numbers
    "LPRT 4,4,127,0,0,1,2,4,1,0",                           # 10 numbers
    "LPRT " + ",".join(["0"] * 22),                         # 22 numbers
    "EPSV 3",
])
def test_malformed_arguments_get_one_clear_reply(wharfd, line):
    control = logged_in(wharfd())
    reply = control.command(line)
    assert reply.code in (500, 501, 522), reply
    assert control.command("NOOP").code == 200


def test_commands_need_a_login(control):
    for line in ("PORT 127,0,0,1,4,1", "EPRT |1|127.0.0.1|1025|", "LPRT 4,4,127,0,0,1,2,4,1",
                 "LPRT 4,4,127,0,0,256,2,4,1", "PASV", "EPSV", "LPSV"):
        reply = control.command(line)
        assert reply.code == 530, (line, reply)
    assert control.command("NOOP").code == 200


def passive_port(reply):
    """The port a passive reply advertises."""
    if reply.code == 229:
        return int(re.fullmatch(r"Entering Extended Passive Mode \(\|\|\|(\d+)\|\)", reply.text).group(1))
    numbers = [int(n) for n in re.search(r"\(([\d,]+)\)", reply.text).group(1).split(",")]
    return numbers[-2] * 256 + numbers[-1]


def assert_listening(host, port):
    # From another source address than the target: a probe of a freed port
    # could otherwise be given that very port and connect to itself.
    source = "127.0.0.3" if host.startswith("127.") else None
    sock = socket.create_connection((host, port), timeout=TIMEOUT, source_address=(source, 0) if source else None)
    sock.close()


def test_passive_replies_on_ipv4(wharfd):
    control = logged_in(wharfd())
    reply = control.command("PASV")
    assert reply.code == 227
    assert re.fullmatch(r"Entering Passive Mode \(127,0,0,1,\d+,\d+\)", reply.text), reply
    first = passive_port(reply)
    assert first > 1024
    reply = control.command("LPSV")
    assert reply.code == 228
    assert re.fullmatch(r"Entering Long Passive Mode \(4,4,127,0,0,1,2,\d+,\d+\)", reply.text), reply
    for line in ("EPSV", "EPSV 1"):
        reply = control.command(line)
        assert reply.code == 229, reply
        assert_listening("127.0.0.1", passive_port(reply))
    # A passive listener replaced by the next one no longer listens.
    with pytest.raises(ConnectionRefusedError):
        assert_listening("127.0.0.1", first)
    reply = control.command("EPSV 2")
    assert reply.code == 425 and reply.text.startswith("Can't open passive connection: "), reply
    assert reply.text.endswith(".")


def test_passive_replies_on_ipv6(wharfd):
    control = logged_in(wharfd(host="::1"))
    long_form = r"Entering Long Passive Mode \(6,16,(0,){15}1,2,\d+,\d+\)"
    for line in ("PASV", "LPSV"):
        reply = control.command(line)
        assert reply.code == 228 and re.fullmatch(long_form, reply.text), reply
        assert_listening("::1", passive_port(reply))
    reply = control.command("EPSV 2")
    assert reply.code == 229
    assert_listening("::1", passive_port(reply))
    assert control.command("EPSV 1").code == 425


def test_passive_replies_on_ipv4_mapped(mapped):
    reply = mapped.command("PASV")
    assert reply.code == 227
    assert re.fullmatch(r"Entering Passive Mode \(127,0,0,1,\d+,\d+\)", reply.text), reply
    assert_listening("127.0.0.1", passive_port(reply))
    reply = mapped.command("LPSV")
    assert reply.code == 228 and reply.text.startswith("Entering Long Passive Mode (4,4,127,0,0,1,2,"), reply
    assert mapped.command("EPSV").code == 229


def test_port_and_eprt_close_the_passive_listener(wharfd):
    control = logged_in(wharfd())
    for line in ("PORT 127,0,0,1,4,1", "LPRT 4,4,127,0,0,1,2,4,1", "EPRT |1|127.0.0.2|1025|",
                 "EPRT |3|127.0.0.1|1025|"):
        port = passive_port(control.command("PASV"))
        control.command(line)
        with pytest.raises(ConnectionRefusedError):
            assert_listening("127.0.0.1", port)
    # A refused PORT leaves the listener alone.
    port = passive_port(control.command("PASV"))
    assert control.command("PORT 127,0,0,2,4,1").code == 500
    assert_listening("127.0.0.1", port)


def test_effective_uid_is_the_users_again_after_the_bind(wharfd):
    control = logged_in(wharfd())
    pid = serving_process(control.child.pid)
    uid = effective_uid(pid)
    assert uid == 2004
    assert control.command("PASV").code == 227
    assert control.command("EPSV 2").code == 425    # the failing bind path too
    assert effective_uid(pid) == uid
