"""Data-port attacks the port tests leave out, and what a lister child can
reach in a daemon session: LPRT/EPRT/PORT aimed at privileged ports and at
third hosts in the forms not tried elsewhere; a passive port taken from
another address over EPSV and LPSV on IPv4, IPv6 and IPv4-mapped control
connections of the dual-stack daemon; the descriptors of the lister child
of a daemon session (which holds more than a super-server's: the accepted
socket beside descriptors 0 and 1)."""
import re
import socket
import subprocess

import pytest

from conftest import PASSWORD, TIMEOUT
from robust_support import DaemonUnderTest, connect, descriptors, in_network_namespace, read_to_end
from test_data_connection import HELLO, HELLO_BYTES
from transfer_support import CAROL_HOME


def assert_refused(control, lines):
    for line, expected in lines:
        reply = control.command(line)
        assert (reply.code, reply.text) == expected, line
        assert control.command("NOOP").code == 200, line


def test_privileged_ports_and_third_hosts_in_other_forms(wharfd):
    control = wharfd().connect()
    control.login("carol")
    illegal = {"PORT": (500, "Illegal PORT Command"), "EPRT": (500, "Illegal EPRT Command"),
               "LPRT": (500, "Illegal LPRT Command")}
    assert_refused(control, [(line, illegal[line[:4]]) for line in [
        "LPRT 4,4,127,0,0,1,2,0,21",            # the control port
        "LPRT 4,4,127,0,0,1,2,4,0",             # 1024, the last reserved one
        "LPRT 4,4,127,0,0,1,2,0,0",
        "EPRT |1|127.0.0.1|21|",
        "EPRT |1|127.0.0.1|0|",
        "EPRT |1|127.0.0.1|65536|",             # wraps to 0
        "PORT 127,0,0,1,0,0",
        "PORT 0,0,0,0,4,1",                     # "any" is not the client
        "PORT 255,255,255,255,4,1",
        "EPRT |2|::ffff:127.0.0.2|1025|",       # a third host in IPv4-mapped form
        "EPRT |1|127.000.000.002|1025|",
    ]] + [("EPRT |1|2130706434|1025|", (500, "'EPRT |1|2130706434|1025|': syntax error"))])  # 127.0.0.2 as one number
    six = wharfd(host="::1").connect()
    six.login("carol")
    assert_refused(six, [(line, illegal[line[:4]]) for line in [
        "LPRT 6,16,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,2,0,21",
        "LPRT 6,16,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,2,4,0",
        "EPRT |2|::1|21|",
        "EPRT |2|0:0:0:0:0:0:0:1|1024|",
        "EPRT |2|::ffff:127.0.0.1|1025|",        # the same machine, but not the client's address
        "EPRT |2|::|1025|",
    ]])


def add_addresses():
    for address in ("fd00::1/128", "fd00::2/128"):
        subprocess.run(["ip", "-6", "addr", "add", address, "dev", "lo", "nodad"], check=True)


def passive_port(reply):
    numbers = re.search(r"\(([^)]*)\)", reply.text).group(1)
    if reply.code == 229:
        return int(numbers.strip("|"))
    values = [int(n) for n in numbers.split(",")]
    return values[-2] * 256 + values[-1]


# (control connection from, thief from). The daemon's one dual-stack socket
# hands its sessions IPv4 clients as ::ffff:127.0.0.1, and the thief as
# ::ffff:127.0.0.2; a plain IPv4 session is test_data_connection.py's.
THEFTS = [("127.0.0.1", "127.0.0.2"), ("fd00::1", "fd00::2")]


@pytest.mark.parametrize("command", ["EPSV", "LPSV"])
def test_passive_port_taken_from_another_address_is_refused(tmp_path, command):
    def body():
        add_addresses()
        daemon = DaemonUnderTest(tmp_path)
        try:
            for client, thief_from in THEFTS:
                control = connect(client)
                control.login("ftp", "guest@")
                assert control.command("TYPE I").code == 200
                reply = control.command(command)
                assert reply.code in (228, 229), reply
                port = passive_port(reply)
                family = socket.AF_INET6 if ":" in thief_from else socket.AF_INET
                thief = socket.socket(family, socket.SOCK_STREAM)
                thief.settimeout(TIMEOUT)
                thief.bind((thief_from, 0))
                thief.connect((client, port))
                reply = control.command(f"RETR {HELLO}")
                assert (reply.code, reply.text) == (425, "Can't open data connection."), (client, thief_from)
                assert read_to_end(thief) == b""
                # The client itself is served after a new passive command.
                reply = control.command(command)
                sock = socket.create_connection((client, passive_port(reply)), timeout=TIMEOUT)
                control.send(f"RETR {HELLO}\r\n")
                assert control.reply().code == 150
                assert read_to_end(sock) == HELLO_BYTES
                assert control.reply().code == 226
                control.command("QUIT")
                control.close()
        finally:
            daemon.stop()

    in_network_namespace(body)


def lister_descriptors(lines):
    """fd -> target from a long listing of /proc/self/fd."""
    held = {}
    for line in lines:
        m = re.search(r" (\d+) -> (.*)$", line)
        if m:
            held[int(m.group(1))] = m.group(2)
    return held


def test_lister_child_of_a_daemon_session_holds_only_its_pipe(tmp_path):
    def body():
        daemon = DaemonUnderTest(tmp_path, "-l", "-d")
        try:
            control = connect()
            control.login("carol", PASSWORD)
            assert control.command(f"CWD {CAROL_HOME}").code == 250
            session = daemon_session(daemon)
            held = descriptors(session)
            # The session holds the wtmp file and its connection a third
            # time (the accepted descriptor), besides the listener to come.
            assert "/var/log/wtmp" in held.values(), held
            assert list(held.values()).count(held[0]) >= 3, held
            reply = control.command("EPSV")
            sock = socket.create_connection(("127.0.0.1", passive_port(reply)), timeout=TIMEOUT)
            control.send("LIST -l /proc/self/fd/\r\n")
            assert control.reply().code == 150
            listed = read_to_end(sock).decode().splitlines()
            assert control.reply().code == 226
            control.send("STAT -l /proc/self/fd/\r\n")
            status = []
            while True:
                line = control.read_line().decode()
                status.append(line.rstrip("\r\n"))
                if line.startswith("211 "):
                    break
            return lister_descriptors(listed), lister_descriptors(status)
        finally:
            daemon.stop()

    for held in in_network_namespace(body):
        assert sorted(held) == [0, 1, 2], held
        assert held[0] == "/dev/null"
        assert held[1].startswith("pipe:") and held[1] == held[2]


def daemon_session(daemon):
    from test_daemon import sessions_of
    (session, _), = sessions_of(daemon.listener)
    return session
