"""A file system that fills during STOR, APPE and STOU, in image and ASCII
type, over plain and TLS connections: the reply names the write error, the
server stops reading and closes the data connection (the client's upload
fails instead of hanging), what reached the file stays as it was written,
the transfer log counts exactly those bytes, and the session goes on.
"""
import ftplib
import io
import os
import random
import subprocess

import pytest

from conftest import PASSWORD, TIMEOUT
from test_session_options import xferlog, xferlog_lines  # noqa: F401  (xferlog: that module's fixture)
from test_tls import ReusingFTP_TLS, certificate, client_context  # noqa: F401  (certificate: likewise)
from transfer_support import CAROL_UID, put_file, work_area

DISK_SIZE = 4 << 20
# Far beyond the disk and beyond what the socket buffers of both ends hold,
# so that an upload the server stops reading cannot end as sent.
UPLOAD_SIZE = 32 << 20
HEAD = b"head of the file kept by APPE and STOU\n"

NO_SPACE_IN_FILE = "452 Error writing file: No space left on device."
# ASCII type looks at the file at each CR: text lines end it there, as a
# failure of the data connection (the existing write-error path).
NO_SPACE_AT_CR = "426 Data Connection: No space left on device."


@pytest.fixture
def disk():
    """A 4 MiB tmpfs in carol's area, owned by her; "f" holds HEAD. Asked
    for before the server, so that it is unmounted after the sessions end."""
    area = work_area("full-disk")
    path = os.path.join(area, "disk")
    os.mkdir(path)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={DISK_SIZE},uid={CAROL_UID},gid={CAROL_UID},mode=0755",
                    "tmpfs", path], check=True)
    try:
        put_file(os.path.join(path, "f"), HEAD)
        yield path
    finally:
        subprocess.run(["umount", path], check=True)


def upload(type_):
    """(bytes sent, bytes the file should hold for them)."""
    if type_ == "I":
        data = random.Random(7).randbytes(UPLOAD_SIZE)
        return data, data
    lines = b"".join(b"%07d a line of text in ASCII type\r\n" % i for i in range(UPLOAD_SIZE // 42))
    return lines, lines.replace(b"\r\n", b"\n")


def log_in(server, transport):
    if transport == "tls":
        ftp = ReusingFTP_TLS(context=client_context(), timeout=TIMEOUT)
        ftp.connect(server.host, server.port)
        ftp.auth()
        ftp.login("carol", PASSWORD)
        ftp.prot_p()
    else:
        ftp = ftplib.FTP(timeout=TIMEOUT)
        ftp.connect(server.host, server.port)
        ftp.login("carol", PASSWORD)
    return ftp


def send_until_refused(conn, data):
    """Sends `data`; the error that ended the upload early, or None when all
    of it went out. A time-out is a hang, never a refusal."""
    try:
        conn.sendall(data)
        return None
    except TimeoutError:
        raise AssertionError("the upload hung: the server neither read nor closed the data connection")
    except OSError as error:
        return error
    finally:
        conn.close()


# command, name the file gets, bytes of HEAD it keeps in front
COMMANDS = [("STOR", "f", 0), ("APPE", "f", len(HEAD)), ("STOU", "f.1", 0)]


@pytest.mark.parametrize("transport", ["plain", "tls"])
@pytest.mark.parametrize("type_, final", [("I", NO_SPACE_IN_FILE), ("A", NO_SPACE_AT_CR)], ids=["image", "ascii"])
@pytest.mark.parametrize("command, name, kept_head", COMMANDS, ids=[c[0] for c in COMMANDS])
def test_disk_filling_during_an_upload(disk, wharfd, xferlog, certificate, transport, type_, final,  # noqa: F811
                                       command, name, kept_head):
    server = wharfd(*certificate["args"], f"--xferlog={xferlog}").serve_in_background()
    ftp = log_in(server, transport)
    ftp.cwd(disk)
    ftp.voidcmd(f"TYPE {type_}")
    sent, stored = upload(type_)

    refused = send_until_refused(ftp.transfercmd(f"{command} f"), sent)
    with pytest.raises(ftplib.error_temp) as reply:
        ftp.getresp()
    assert str(reply.value) == final
    assert refused is not None, "the server read the whole upload past the full disk"

    # What reached the file stays: a prefix of the upload, behind the kept head.
    with open(os.path.join(disk, name), "rb") as f:
        content = f.read()
    assert content[:kept_head] == HEAD[:kept_head]
    written = len(content) - kept_head
    assert DISK_SIZE // 2 < written <= DISK_SIZE
    assert content[kept_head:] == stored[:written]
    if command == "STOU":
        assert open(os.path.join(disk, "f"), "rb").read() == HEAD

    # The session goes on: a file that fits is stored once space is freed.
    assert ftp.voidcmd("NOOP").startswith("200")
    assert ftp.delete(name).startswith("250")
    small = b"fits\n" * 1000
    assert ftp.storbinary("STOR small", io.BytesIO(small)).startswith("226")
    assert open(os.path.join(disk, "small"), "rb").read() == small
    ftp.quit()

    logged = [(l["name"], l["direction"], l["status"], int(l["size"])) for l in xferlog_lines(xferlog)]
    assert logged == [(os.path.join(disk, name).encode(), "i", "i", written),
                      (os.path.join(disk, "small").encode(), "i", "c", len(small))]
