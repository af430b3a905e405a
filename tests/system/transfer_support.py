"""Helpers of the transfer tests (RETR, STOR, urgent commands, large files):
a private working directory owned by carol, passive data connections, and
the two ways clients send urgent commands.
"""
import hashlib
import os
import re
import shutil
import socket
import struct
import time

from conftest import FIXTURE, TIMEOUT

CAROL_UID = 2004
CAROL_HOME = os.path.join(FIXTURE, "home", "carol")

IAC, IP, DM = b"\xff", b"\xf4", b"\xf2"


def work_area(name):
    """A fresh directory in carol's home, owned by her; returns its path."""
    path = os.path.join(CAROL_HOME, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    os.chown(path, CAROL_UID, CAROL_UID)
    return path


def put_file(path, data, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chown(path, CAROL_UID, CAROL_UID)
    os.chmod(path, mode)
    return path


def sha(data):
    return hashlib.sha256(data).hexdigest()


def file_sha(path, chunk=1 << 22):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(chunk)
            if not block:
                return h.hexdigest()
            h.update(block)


def login_in(server, directory, type_="I"):
    """carol's control connection, in `directory`, with TYPE `type_`."""
    control = server.connect()
    control.login("carol")
    assert control.command(f"CWD {directory}").code == 250
    if type_:
        assert control.command(f"TYPE {type_}").code == 200
    return control


def passive(control, receive_buffer=None):
    """A data connection made after EPSV; `receive_buffer` stalls the server
    sooner (a slow reader)."""
    reply = control.command("EPSV")
    assert reply.code == 229, reply
    port = int(re.search(r"\|\|\|(\d+)\|", reply.text).group(1))
    host = control.sock.getpeername()[0]
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(TIMEOUT)
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.connect((host, port))
    return sock


def read_to_end(sock, hasher=None):
    """Everything up to the end of the data connection (or only its hash)."""
    parts = []
    while True:
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        if hasher:
            hasher.update(chunk)
        else:
            parts.append(chunk)
    sock.close()
    return b"".join(parts)


def retrieve(control, name, rest=None):
    """RETR over a passive connection: (preliminary reply, data, final reply)."""
    sock = passive(control)
    if rest is not None:  # right before the transfer: any other command clears it
        assert control.command(f"REST {rest}").code == 350
    control.send(f"RETR {name}\r\n")
    first = control.reply()
    if first.code != 150:
        sock.close()
        return first, b"", None
    data = read_to_end(sock)
    return first, data, control.reply()


def store(control, command, data, rest=None):
    """STOR/APPE/STOU line over a passive connection: (first reply, final reply)."""
    sock = passive(control)
    if rest is not None:
        assert control.command(f"REST {rest}").code == 350
    control.send(command + "\r\n")
    first = control.reply()
    if first.code != 150:
        sock.close()
        return first, None
    sock.sendall(data)
    sock.close()
    return first, control.reply()


def send_urgent(control, line, variant="dm"):
    """Sends `line` the way clients send ABOR and STAT: Telnet IP and Synch
    (the Data Mark with TCP urgent data), then the command. "dm": IAC IP
    in-band and IAC DM urgent; "bsd": IAC IP IAC urgent, then DM in-band."""
    if isinstance(line, str):
        line = line.encode()
    sock = control.sock
    if variant == "dm":
        sock.sendall(IAC + IP)
        sock.send(IAC + DM, socket.MSG_OOB)
        sock.sendall(line)
    else:
        sock.send(IAC + IP + IAC, socket.MSG_OOB)
        sock.sendall(DM + line)


def reset(sock):
    """Closes with a reset (RST), as a client that crashed or lost its link."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def wait_until(predicate, timeout=TIMEOUT, step=0.02):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return False


def stalled_retrieve(control, name):
    """Starts RETR of `name` with a client that reads nothing, so the server
    soon blocks writing. Returns (data socket, 150 reply)."""
    sock = passive(control, receive_buffer=4096)
    control.send(f"RETR {name}\r\n")
    first = control.reply()
    assert first.code == 150, first
    time.sleep(0.3)  # let the server fill the socket buffers and block
    return sock, first


def status_count(reply):
    m = re.fullmatch(r"Status: (\d+)(?: of (\d+))? bytes transferred", reply.text)
    assert reply.code == 213 and m, reply
    return int(m.group(1)), (int(m.group(2)) if m.group(2) else None)
