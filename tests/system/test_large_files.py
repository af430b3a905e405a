"""Files beyond 4 GiB end to end: RETR of a sparse 5 GiB file in image type
with its content checked, REST past 4 GiB for RETR and STOR, and the byte
counts in the replies and the log line.
"""
import hashlib
import os

import pytest

from transfer_support import file_sha, login_in, passive, put_file, retrieve, store, work_area

GIB = 1 << 30
SIZE = 5 * GIB
# Data on both sides of the 4 GiB boundary and at the very end.
MARKS = {0: b"start of file", 4 * GIB - 7: b"across the 4 GiB line", SIZE - 9: b"last byte"}


@pytest.fixture(scope="module")
def sparse():
    area = work_area("large")
    path = put_file(os.path.join(area, "five"), b"")
    with open(path, "r+b") as f:
        for offset, data in MARKS.items():
            f.seek(offset)
            f.write(data)
    assert os.path.getsize(path) == SIZE
    return area, path


def test_retrieve_five_gib(wharfd, sparse, syslog):
    area, path = sparse
    control = login_in(wharfd("-l", "-l"), area, "I")
    sock = passive(control)
    control.send("RETR five\r\n")
    first = control.reply()
    assert first.text == f"Opening BINARY mode data connection for 'five' ({SIZE} bytes)."
    digest = hashlib.sha256()
    total = 0
    while True:
        chunk = sock.recv(1 << 22)
        if not chunk:
            break
        total += len(chunk)
        digest.update(chunk)
    sock.close()
    assert control.reply().raw == b"226 Transfer complete.\r\n"
    assert total == SIZE
    assert digest.hexdigest() == file_sha(path)
    assert syslog.wait_for(r"five", mark=syslog.start).message == f"get {area}/five = {SIZE} bytes"


def test_restart_past_four_gib(wharfd, sparse):
    area, path = sparse
    control = login_in(wharfd(), area, "I")
    offset = 4 * GIB - 7
    _, got, last = retrieve(control, "five", rest=offset)
    assert last.code == 226
    assert len(got) == SIZE - offset
    assert got.startswith(MARKS[offset]) and got.endswith(MARKS[SIZE - 9])
    # Storing at an offset past 4 GiB writes there, the hole stays a hole.
    put_file(os.path.join(area, "grow"), b"head")
    offset = 4 * GIB + 100
    _, last = store(control, "STOR grow", b"tail-data", rest=offset)
    assert last.code == 226
    grow = os.path.join(area, "grow")
    assert os.path.getsize(grow) == offset + 9
    with open(grow, "rb") as f:
        assert f.read(4) == b"head"
        f.seek(offset - 2)
        assert f.read() == b"\0\0tail-data"
    os.unlink(grow)
