"""FTPS as clients use it. Session reuse: curl moving several files over
one control connection (TLS 1.3 and 1.2, both families), Python clients
that resume the control connection's session or the newest one a data
connection gave them, by ticket and by session id; a session issued to
another client session never opens a data connection here, and a reset
transfer leaves the session resumable. Refusals a client can read (a data
connection without TLS under PROT P), bursts through the TLS control
connection before and after the login, and transfer parameters sent in
clear text before AUTH TLS that do not carry into it.
"""
import ftplib
import io
import os
import socket
import ssl
import subprocess
import threading

import pytest

from conftest import PASSWORD, TIMEOUT
from test_tls import FAMILIES, certificate, client_context  # noqa: F401  (certificate: the module's fixture)
from transfer_support import file_sha, sha, put_file, work_area

# How a client resumes: by TLS 1.3 ticket, TLS 1.2 ticket, or TLS 1.2
# session id (the client sends no ticket extension, as curl does).
RESUMPTIONS = {
    "tls13-ticket": (ssl.TLSVersion.TLSv1_3, False),
    "tls12-ticket": (ssl.TLSVersion.TLSv1_2, False),
    "tls12-id": (ssl.TLSVersion.TLSv1_2, True),
}


def resumption_context(resumption):
    version, no_tickets = RESUMPTIONS[resumption]
    ctx = client_context(version)
    ctx.minimum_version = version
    if no_tickets:
        ctx.options |= ssl.OP_NO_TICKET
    return ctx


class _RememberingSocket(ssl.SSLSocket):
    """A data socket that hands its session to its client once the transfer
    is over (a TLS 1.3 ticket has been read by then)."""
    client = None

    def unwrap(self):
        if self.client:
            self.client.remember(self)
        return super().unwrap()


class ResumingFTP_TLS(ftplib.FTP_TLS):
    """Offers on each data connection either the control connection's
    session or, like curl, the newest resumable one it was given (a data
    connection's own, once one has arrived). Records whether each data
    connection resumed."""

    def __init__(self, newest, **kwargs):
        super().__init__(**kwargs)
        self.context.sslsocket_class = _RememberingSocket
        self.newest = newest
        self.offered = None
        self.reused = []

    def login(self, *args, **kwargs):
        reply = super().login(*args, **kwargs)
        self.offered = self.sock.session
        return reply

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        conn = self.context.wrap_socket(conn, server_hostname=self.host, session=self.offered)
        conn.client = self
        self.reused.append(conn.session_reused)
        return conn, size

    def remember(self, conn):
        got = conn.session
        if self.newest and got is not None and (got.has_ticket or (got.id and conn.version() == "TLSv1.2")):
            self.offered = got


def resuming_login(server, resumption, newest, directory):
    ftp = ResumingFTP_TLS(newest, context=resumption_context(resumption), timeout=TIMEOUT)
    ftp.connect(server.host, server.port)
    ftp.auth()
    ftp.login("carol", PASSWORD)
    ftp.prot_p()
    ftp.cwd(directory)
    return ftp


def session_statuses(server):
    return [child.wait(TIMEOUT) for child in server.launcher.children]


def curl_one_run(version, transfers):
    """One curl run over one control connection: TRANSFERS are pairs of
    an option (-o to download, -T to upload) and its local file, and URL."""
    command = ["curl", "-sS", "--max-time", "60", "--ssl-reqd", "-k", "-u", f"carol:{PASSWORD}",
               "--tls-max", version]
    for option, local, url in transfers:
        command += [option, str(local), url]
    result = subprocess.run(command, capture_output=True, text=True, timeout=90)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("version", ["1.3", "1.2"])
def test_curl_moves_six_files_over_one_control_connection(wharfd, certificate, family, version, tmp_path):
    """Six downloads in one run, then six uploads in another: after the
    first transfer curl offers the session the last data connection gave
    it (under TLS 1.2 it resumes by session id)."""
    server = wharfd(*certificate["args"], host=FAMILIES[family]).serve_in_background()
    area = work_area(f"tls-curl-six-{family}-{version}")
    files = {f"f{i}": os.urandom(200001 + i * 65536) for i in range(6)}
    for name, data in files.items():
        put_file(os.path.join(area, name), data)
    url = f"{server.url}/{os.path.basename(area)}"
    curl_one_run(version, [("-o", tmp_path / name, f"{url}/{name}") for name in files])
    for name, data in files.items():
        assert file_sha(tmp_path / name) == sha(data), name
    curl_one_run(version, [("-T", tmp_path / name, f"{url}/back-{name}") for name in files])
    for name, data in files.items():
        assert file_sha(os.path.join(area, f"back-{name}")) == sha(data), name
    assert session_statuses(server) == [0, 0]


@pytest.mark.parametrize("newest", [False, True], ids=["control-session", "newest-session"])
@pytest.mark.parametrize("resumption", RESUMPTIONS)
def test_python_clients_resume_by_ticket_and_by_id(wharfd, certificate, resumption, newest):
    server = wharfd(*certificate["args"]).serve_in_background()
    area = work_area(f"tls-resume-{resumption}-{newest}")
    data = os.urandom(1024 * 1024 + 7)
    put_file(os.path.join(area, "f"), data)
    ftp = resuming_login(server, resumption, newest, os.path.basename(area))
    control_session = ftp.sock.session
    for i in range(3):
        got = bytearray()
        ftp.retrbinary("RETR f", got.extend)
        assert sha(bytes(got)) == sha(data)
        ftp.storbinary(f"STOR up{i}", io.BytesIO(data[i:]))
        assert file_sha(os.path.join(area, f"up{i}")) == sha(data[i:])
    listing = []
    ftp.retrlines("NLST", listing.append)
    assert sorted(listing) == ["f", "up0", "up1", "up2"]
    assert ftp.reused == [True] * 7
    if newest and resumption == "tls13-ticket":
        # Tickets of the data connections' own were offered, not only the
        # control connection's (TLS 1.2 renews none: its session stays).
        assert ftp.offered.id != control_session.id
    ftp.quit()
    assert session_statuses(server) == [0]


@pytest.mark.parametrize("resumption", RESUMPTIONS)
def test_a_session_of_another_client_session_opens_nothing(wharfd, certificate, resumption):
    """A thief that steals the passive port offers the session its own
    control connection was given (by ticket or by id): the handshake does
    not resume, the victim's transfer is refused with a 4xx and its session
    goes on in step."""
    server = wharfd(*certificate["args"]).serve_in_background()
    area = work_area(f"tls-thief-{resumption}")
    put_file(os.path.join(area, "f"), b"not for the thief")
    victim = resuming_login(server, resumption, False, os.path.basename(area))
    thief = resuming_login(server, resumption, False, os.path.basename(area))
    host, port = ftplib.parse227(victim.sendcmd("PASV"))
    stolen = socket.create_connection((host, port), timeout=TIMEOUT)
    victim.putcmd("RETR f")
    stolen_got = []

    def steal():
        try:
            conn = thief.context.wrap_socket(stolen, server_hostname=host, session=thief.offered)
            stolen_got.append(conn.recv(100))
        except (ssl.SSLError, OSError):
            stolen_got.append(b"")

    t = threading.Thread(target=steal)
    t.start()
    assert victim.getresp().startswith("150")
    with pytest.raises(ftplib.error_temp) as refused:
        victim.voidresp()
    t.join(TIMEOUT)
    assert str(refused.value) == ("425 Can't secure data connection: "
                                  "TLS session of the control connection not reused."), refused.value
    assert stolen_got == [b""]
    assert victim.voidcmd("NOOP") == "200 NOOP command successful."
    assert download_once(victim, "f") == b"not for the thief"   # its own session still opens it
    victim.quit()
    thief.quit()


def download_once(ftp, name):
    got = bytearray()
    ftp.retrbinary(f"RETR {name}", got.extend)
    return bytes(got)


def tls_control(server):
    """A raw control connection under AUTH TLS: the TLS socket and a line
    reader over it."""
    control = server.connect()
    assert control.command("AUTH TLS").code == 234
    tls = client_context().wrap_socket(control.sock)
    return control, tls, tls.makefile("rb")


def reply_of(replies):
    """One whole reply (multi-line ones included) from a line reader."""
    first = replies.readline()
    assert first.endswith(b"\r\n"), first
    if first[3:4] == b"-":
        while not (line := replies.readline())[:4] == first[:3] + b" ":
            assert line, first
    return first


@pytest.mark.parametrize("logged_in", [False, True], ids=["before-login", "after-login"])
@pytest.mark.parametrize("burst", [64 * 1024, 131072, 1024 * 1024])
def test_a_burst_through_tls_gets_every_reply(wharfd, certificate, logged_in, burst):
    """One over-long line of BURST bytes and a NOOP in one write: the line
    gets its one 500 and the NOOP its 200 (through the relay after the
    login; in the pre-login process's own TLS before it)."""
    control, tls, replies = tls_control(wharfd(*certificate["args"]))
    if logged_in:
        tls.sendall(f"USER carol\r\nPASS {PASSWORD}\r\n".encode())
        assert reply_of(replies).startswith(b"331 ")
        assert reply_of(replies).startswith(b"230 ")
    tls.sendall(b"N" * burst + b"\r\nNOOP\r\n")
    assert reply_of(replies).startswith(b"500 'NNNN")
    assert reply_of(replies) == b"200 NOOP command successful.\r\n"
    tls.sendall(b"QUIT\r\n")
    assert reply_of(replies) == b"221 Goodbye.\r\n"
    assert control.wait_exit() == 0


def test_transfer_parameters_set_in_clear_text_start_over_under_tls(wharfd, certificate):
    """TYPE, STRU, MODE and REST sent before AUTH TLS (where anyone on the
    path could have injected them) are back at their defaults after it."""
    server = wharfd(*certificate["args"])
    control = server.connect()
    for line, code in [("TYPE I", 200), ("STRU F", 200), ("MODE S", 200), ("REST 7", 350)]:
        assert control.command(line).code == code, line
    assert control.command("AUTH TLS").code == 234
    tls = client_context().wrap_socket(control.sock)
    replies = tls.makefile("rb")
    tls.sendall(f"USER carol\r\nPASS {PASSWORD}\r\nSTAT\r\n".encode())
    assert reply_of(replies).startswith(b"331 ")
    assert reply_of(replies).startswith(b"230 ")
    status = [replies.readline()]
    while not status[-1].startswith(b"211 "):
        status.append(replies.readline())
        assert status[-1], status
    assert b"     TYPE: ASCII, FORM: Nonprint; STRUcture: File; transfer MODE: Stream\r\n" in status, status


@pytest.mark.parametrize("client_sends,reply", [
    (b"GET / HTTP/1.0\r\n\r\n", "425 Can't secure data connection: TLS handshake failed ("),
    (None, "425 Can't secure data connection: Connection timed out."),
], ids=["clear-text", "silence"])
def test_a_data_connection_without_tls_under_prot_p_is_refused_in_step(wharfd, certificate, client_sends, reply):
    """Under PROT P a data connection that speaks no TLS (clear text, or
    nothing until the time limit) gets a 4xx to its transfer command, and
    the next command gets its own reply."""
    server = wharfd(*certificate["args"], "-t", "2").serve_in_background()
    area = work_area(f"tls-clear-data-{client_sends is None}")
    put_file(os.path.join(area, "f"), b"protected")
    ftp = resuming_login(server, "tls13-ticket", False, os.path.basename(area))
    host, port = ftplib.parse227(ftp.sendcmd("PASV"))
    data = socket.create_connection((host, port), timeout=TIMEOUT)
    ftp.putcmd("RETR f")
    assert ftp.getresp().startswith("150")
    if client_sends:
        data.sendall(client_sends)
    with pytest.raises(ftplib.error_temp) as refused:
        ftp.voidresp()
    assert str(refused.value).startswith(reply), refused.value
    assert data.recv(100) == b""                       # the server closed it
    assert ftp.voidcmd("NOOP") == "200 NOOP command successful."
    assert download_once(ftp, "f") == b"protected"
    ftp.quit()
    assert session_statuses(server) == [0]


@pytest.mark.parametrize("resumption", RESUMPTIONS)
def test_a_reset_transfer_leaves_the_session_resumable(wharfd, certificate, resumption):
    """A download the client resets mid-way (no close_notify either way)
    costs that transfer only: the same session opens the next one."""
    server = wharfd(*certificate["args"]).serve_in_background()
    area = work_area(f"tls-reset-{resumption}")
    data = os.urandom(32 * 1024 * 1024)
    put_file(os.path.join(area, "big"), data)
    ftp = resuming_login(server, resumption, False, os.path.basename(area))
    conn = ftp.transfercmd("RETR big")
    assert conn.recv(65536)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    conn.close()
    with pytest.raises(ftplib.error_temp) as dropped:
        ftp.voidresp()
    assert str(dropped.value).startswith("426 "), dropped.value
    assert sha(download_once(ftp, "big")) == sha(data)
    assert ftp.reused == [True, True]
    ftp.quit()
