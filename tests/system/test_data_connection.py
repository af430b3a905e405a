"""Data connections as clients make them: passive and active, with the
preliminary reply texts, the default destination, one transfer per PORT,
the refusal of connections from other hosts (port theft) and of third-party
destinations (bounce), the idle limit on the passive wait, and real clients.
"""
import ftplib
import os
import re
import socket
import subprocess
import time

import pytest

from conftest import FIXTURE, TIMEOUT, WHARFD, Control, refusing_port, serving_process
from launcher import Launcher
from test_ports import effective_uid

HELLO = "pub/hello.txt"
HELLO_BYTES = open(os.path.join(FIXTURE, "srv", "ftp", HELLO), "rb").read()


def anonymous(server):
    control = server.connect()
    control.login("ftp", "guest@example.com")
    assert control.command("TYPE I").code == 200
    return control


def passive_address(control, command="PASV"):
    reply = control.command(command)
    assert reply.code in (227, 228, 229), reply
    if reply.code == 229:
        return int(re.search(r"\|\|\|(\d+)\|", reply.text).group(1))
    numbers = [int(n) for n in re.search(r"\(([\d,]+)\)", reply.text).group(1).split(",")]
    return numbers[-2] * 256 + numbers[-1]


def data_socket(host, port, source=None):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(TIMEOUT)
    if source:
        sock.bind((source, 0))
    sock.connect((host, port))
    return sock


def read_to_end(sock):
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def listener(host, port=0, reuse=False):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(TIMEOUT)
    if reuse:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, port))
    sock.listen(4)
    return sock


def port_argument(sock):
    host, port = sock.getsockname()[:2]
    return ",".join(host.split(".") + [str(port >> 8), str(port & 0xFF)])


def with_default_destination(server):
    """A logged-in control connection whose client also listens on its own
    control port: the default destination of an active transfer."""
    client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    client.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    client.bind(("127.0.0.1", 0))
    client.settimeout(TIMEOUT)
    client.connect(("127.0.0.1", server.port))
    control = Control(client, server.launcher.accept_one(TIMEOUT))
    server.controls.append(control)
    assert control.reply().code == 220
    control.login("ftp", "guest@example.com")
    assert control.command("TYPE I").code == 200
    return control, listener("127.0.0.1", client.getsockname()[1], reuse=True)


def retrieve_over(control, accept_from):
    """RETR of the fixture file; the data arrives through accept_from() -> socket."""
    control.send(f"RETR {HELLO}\r\n")
    sock = accept_from()
    preliminary = control.reply()
    data = read_to_end(sock)
    sock.close()
    final = control.reply()
    return preliminary, data, final


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
def test_passive_retrieval_and_its_preliminary_reply(wharfd, host):
    control = anonymous(wharfd(host=host))
    port = passive_address(control, "EPSV")
    preliminary, data, final = retrieve_over(control, lambda: data_socket(host, port))
    assert (preliminary.code, preliminary.text) == (
        150, f"Opening BINARY mode data connection for '{HELLO}' ({len(HELLO_BYTES)} bytes).")
    assert data == HELLO_BYTES
    assert final.code == 226

    assert control.command("TYPE A").code == 200
    port = passive_address(control, "PASV")
    preliminary, _, _ = retrieve_over(control, lambda: data_socket(host, port))
    assert preliminary.text == f"Opening ASCII mode data connection for '{HELLO}' ({len(HELLO_BYTES)} bytes)."

    # Listings have no size to announce.
    for line, name in (("LIST pub", None), ("NLST pub", "file list")):
        port = passive_address(control, "EPSV")
        control.send(line + "\r\n")
        sock = data_socket(host, port)
        preliminary = control.reply()
        listing = read_to_end(sock)
        sock.close()
        assert control.reply().code == 226
        assert b"hello.txt" in listing
        assert preliminary.code == 150
        assert re.fullmatch(r"Opening ASCII mode data connection for '[^']*'\.", preliminary.text), preliminary
        if name:
            assert preliminary.text == f"Opening ASCII mode data connection for '{name}'."


def test_connection_from_another_host_is_refused(wharfd):
    """Port theft: someone else connecting to the advertised port gets nothing."""
    control = anonymous(wharfd())
    port = passive_address(control)
    thief = data_socket("127.0.0.1", port, source="127.0.0.2")
    reply = control.command(f"RETR {HELLO}")
    assert (reply.code, reply.text) == (425, "Can't open data connection.")
    assert read_to_end(thief) == b""
    thief.close()
    # The listener is gone (probed from another address, so that the probe
    # cannot connect to itself on the freed port); the session goes on.
    with pytest.raises(ConnectionRefusedError):
        data_socket("127.0.0.1", port, source="127.0.0.3")
    assert control.command("NOOP").code == 200


def test_bounce_destination_is_never_connected(wharfd):
    """PORT naming another host is refused, and the next transfer goes to the
    client's own control address, never to the third host."""
    server = wharfd()
    control, own = with_default_destination(server)
    third_host = listener("127.0.0.2")
    privileged = listener("127.0.0.1", 1000)
    for line in (f"PORT {port_argument(third_host)}", f"PORT {port_argument(privileged)}",
                 f"LPRT 4,4,127,0,0,2,2,{third_host.getsockname()[1] >> 8},{third_host.getsockname()[1] & 255}"):
        assert control.command(line).code == 500, line
        preliminary, data, final = retrieve_over(control, lambda: own.accept()[0])
        assert preliminary.code == 150 and data == HELLO_BYTES and final.code == 226
    # A PORT line abandoned for a syntax error after its numbers, then an
    # EPRT (which leaves default-port mode whatever its outcome): the
    # unchecked address must not become the destination.
    p = third_host.getsockname()[1]
    assert control.command(f"PORT 127,0,0,2,{p >> 8},{p & 255} x").code == 500
    assert control.command("EPRT |3|127.0.0.2|2000|").code == 522
    reply = control.command(f"RETR {HELLO}")
    assert reply.code == 425, reply
    for sock in (third_host, privileged):
        sock.settimeout(0.2)
        with pytest.raises(socket.timeout):
            sock.accept()


def test_active_default_destination_and_one_transfer_per_port(wharfd):
    server = wharfd()
    control, own = with_default_destination(server)
    # Without PORT the server connects to the control connection's own
    # address and port, from its control address and a port of its own.
    sources = []

    def accept_own():
        sock, source = own.accept()
        sources.append(source)
        return sock

    preliminary, data, _ = retrieve_over(control, accept_own)
    assert preliminary.code == 150 and data == HELLO_BYTES
    assert sources[0][0] == "127.0.0.1" and sources[0][1] not in (server.port, 20)

    by_port = listener("127.0.0.1")
    assert control.command(f"PORT {port_argument(by_port)}").code == 200
    _, data, _ = retrieve_over(control, lambda: by_port.accept()[0])
    assert data == HELLO_BYTES
    _, data, _ = retrieve_over(control, accept_own)     # the PORT served one transfer
    assert data == HELLO_BYTES

    # After a passive transfer the next one without PASV goes active again.
    port = passive_address(control)
    retrieve_over(control, lambda: data_socket("127.0.0.1", port))
    _, data, _ = retrieve_over(control, accept_own)
    assert data == HELLO_BYTES
    # No privilege for any bind: the session is the anonymous user throughout.
    assert effective_uid(serving_process(control.child.pid)) == 2003


def test_refused_destination_fails_at_once(wharfd):
    control = anonymous(wharfd())
    refusing = refusing_port()
    argument = port_argument(refusing)
    assert control.command(f"PORT {argument}").code == 200
    began = time.time()
    reply = control.command(f"RETR {HELLO}")
    assert (reply.code, reply.text) == (425, "Can't build data connection: Connection refused.")
    assert time.time() - began < 3


def lowest_free_descriptor(pid):
    used = {int(fd) for fd in os.listdir(f"/proc/{pid}/fd")}
    return next(fd for fd in range(len(used) + 1) if fd not in used)


def test_data_socket_that_cannot_be_made_names_its_address(wharfd):
    """Out of descriptors inside the changed root, where no name service
    answers: the reply still names the address it would have left from. The
    serving process gets room for exactly one more descriptor, which the
    file takes; the socket is then the first to fail."""
    control = anonymous(wharfd())
    serving = serving_process(control.child.pid)
    limit = lowest_free_descriptor(serving) + 1
    # As the account: lowering another process's limit takes the same ids.
    subprocess.run(["/usr/bin/setpriv", "--reuid=2003", "--regid=2003", "--clear-groups", "/usr/bin/prlimit",
                    f"--pid={serving}", f"--nofile={limit}:{limit}"], check=True)
    reply = control.command(f"RETR {HELLO}")
    assert reply.raw == b"425 Can't create data socket (127.0.0.1,0): Too many open files.\r\n"
    assert control.command("NOOP").code == 200


@pytest.mark.slow
def test_client_that_never_connects_meets_the_idle_limit(wharfd):
    control = wharfd("-t", "2").connect()
    control.login("ftp", "guest@example.com")
    passive_address(control)
    began = time.time()
    reply = control.command(f"RETR {HELLO}")
    assert (reply.code, reply.text) == (421, "Timeout (2 seconds): closing control connection.")
    assert 1.5 < time.time() - began < 6
    assert control.wait_exit() == 1


# ---------------------------------------------------------------- real clients

def ftplib_retrieve(server, passive):
    ftp = ftplib.FTP()
    ftp.connect(server.host, server.port, timeout=TIMEOUT)
    ftp.login("ftp", "guest@example.com")
    ftp.set_pasv(passive)
    chunks = []
    ftp.retrbinary(f"RETR {HELLO}", chunks.append)
    ftp.quit()
    return b"".join(chunks)


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
@pytest.mark.parametrize("passive", [True, False])
def test_ftplib(wharfd, host, passive):
    server = wharfd(host=host).serve_in_background()
    assert ftplib_retrieve(server, passive) == HELLO_BYTES


@pytest.mark.parametrize("host,options", [
    ("127.0.0.1", []),                                   # EPSV
    ("127.0.0.1", ["--disable-epsv"]),                   # PASV
    ("127.0.0.1", ["-P", "127.0.0.1"]),                  # EPRT
    ("127.0.0.1", ["-P", "127.0.0.1", "--disable-eprt"]),  # PORT
    ("::1", []),
    ("::1", ["-P", "::1"]),
])
def test_curl(wharfd, host, options):
    server = wharfd(host=host).serve_in_background()
    done = subprocess.run(["curl", "-sS", "--max-time", "15", "-u", "ftp:guest@example.com"] + options +
                          [f"{server.url}/{HELLO}"], capture_output=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout == HELLO_BYTES
