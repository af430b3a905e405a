"""The debug log (-d) stays proportionate to the commands, not to the bytes:
a text without a line end, sent as the rest of an urgent command during a
transfer or as a command line between commands, is one record cut at the
command line limit, however many reads it takes; the session goes on.
"""
import pytest

from transfer_support import login_in, passive, send_urgent, status_count, wait_until, work_area

LINE_LIMIT = 511          # characters of a command line, its line end included
LONG = 3 << 20            # a few MiB without a line end: some 450,000 reads of an urgent line
RECORDS_BOUND = 20        # the test's replies and commands after the mark: two records a reply


@pytest.fixture
def area():
    return work_area("debug-log")


def server_receive_queue(control):
    """Bytes the server has not read yet from this control connection
    (/proc/net/tcp: the server's end has the client's port as remote)."""
    client_port, server_port = control.sock.getsockname()[1], control.sock.getpeername()[1]
    for line in open("/proc/net/tcp").read().splitlines()[1:]:
        fields = line.split()
        if int(fields[1].split(":")[1], 16) == server_port and int(fields[2].split(":")[1], 16) == client_port:
            return int(fields[4].split(":")[1], 16)
    raise AssertionError("no such connection")


def assert_proportionate(syslog, mark, line_start):
    records = [r for r in syslog.since(mark) if r.priority == "debug"]
    assert len(records) < RECORDS_BOUND, f"{len(records)} debug records"
    # The long line is there, once per time it is read, cut at the limit.
    long_lines = [r.message for r in records if r.message.startswith("command: " + line_start)]
    assert long_lines
    assert all(m == "command: " + (line_start + "x" * LINE_LIMIT)[:LINE_LIMIT] for m in long_lines), long_lines


@pytest.mark.parametrize("urgent", ["STAT", "ABOR"])
def test_urgent_text_without_line_end_is_one_record(wharfd, area, syslog, urgent):
    control = login_in(wharfd("-d"), area, "I")
    sock = passive(control)
    control.send("STOR up\r\n")       # sent nothing: the server waits for data
    assert control.reply().code == 150
    mark = syslog.mark()
    send_urgent(control, "ABCDEFG")   # kept: not ABOR or STAT, and unfinished
    # Read before the next urgent mark, which would otherwise merge with it.
    assert wait_until(lambda: server_receive_queue(control) == 0)
    send_urgent(control, "A")         # the kept command goes on, and on
    control.send(b"x" * LONG)
    control.send(f"\r\n{urgent}\r\n")  # its end, then the urgent command it hid
    if urgent == "STAT":
        assert status_count(control.reply()) == (0, None)
        send_urgent(control, "ABOR\r\n")
    assert control.reply().raw == b"426 Transfer aborted. Data connection closed.\r\n"
    assert control.reply().raw == b"226 Abort successful\r\n"
    # The unfinished command comes back as one over-long line, refused once.
    refused = control.reply()
    assert refused.code == 500 and refused.raw.startswith(b"500 'ABCDEFGAxxx"), refused
    assert control.command("NOOP").raw == b"200 NOOP command successful.\r\n"
    sock.close()
    assert_proportionate(syslog, mark, "ABCDEFGA")


def test_command_line_without_line_end_is_one_record(wharfd, syslog):
    control = wharfd("-d").connect()
    control.login("carol")
    mark = syslog.mark()
    control.send(b"SIZE " + b"x" * LONG + b"\r\n")
    assert control.reply().code == 500
    assert control.command("NOOP").raw == b"200 NOOP command successful.\r\n"
    assert_proportionate(syslog, mark, "SIZE ")
