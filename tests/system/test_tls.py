"""FTPS (RFC 4217): the real server with TLS on, driven by Python's
ftplib.FTP_TLS, curl (OpenSSL), lftp and gnutls-cli (GnuTLS) over IPv4 and
IPv6, passive and active: the files arrive intact (SHA-256), a data
connection that does not resume the control connection's session is
refused, --tls-required refuses plain logins and clear transfers, in-band
ABOR and STAT work during a protected transfer, TLS on the control
connection runs in the unprivileged pre-login process, which stays as the
relay after a login, and a certificate that cannot serve stops the start.
"""
import ftplib
import os
import pty
import re
import socket
import ssl
import subprocess
import time

import pytest

from conftest import PASSWORD, TIMEOUT, WHARFD, live_children, run_wharfd, serving_process, status_field
from transfer_support import CAROL_UID, file_sha, put_file, sha, work_area

FAMILIES = {"IPv4": "127.0.0.1", "IPv6": "::1"}
MODES = ["passive", "active"]


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A throwaway self-signed certificate and its key (two files), and a
    second key that belongs to no certificate."""
    d = tmp_path_factory.mktemp("tls")
    cert, key, other = d / "cert.pem", d / "key.pem", d / "other-key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "2", "-subj", "/CN=localhost"], check=True, capture_output=True)
    subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                    str(other)], check=True, capture_output=True)
    return {"cert": str(cert), "key": str(key), "other": str(other),
            "args": [f"--tls-cert={cert}", f"--tls-key={key}"]}


def client_context(maximum=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if maximum:
        ctx.maximum_version = maximum
    return ctx


class ReusingFTP_TLS(ftplib.FTP_TLS):
    """FTP_TLS that resumes the control connection's TLS session on every
    data connection, as curl and lftp do (ftplib does not on its own)."""

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host, session=self.sock.session)
        return conn, size


def tls_login(server, directory=None, cls=ReusingFTP_TLS, maximum=None, passive=True, user="carol"):
    ftp = cls(context=client_context(maximum), timeout=TIMEOUT)
    ftp.connect(server.host, server.port)
    ftp.auth()
    ftp.login(user, PASSWORD)
    ftp.prot_p()
    ftp.set_pasv(passive)
    if directory:
        ftp.cwd(directory)
    return ftp


def download(ftp, name):
    got = bytearray()
    ftp.retrbinary(f"RETR {name}", got.extend)
    return bytes(got)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("version", ["TLSv1.3", "TLSv1.2"])
def test_ftplib_every_transfer_under_prot_p(wharfd, certificate, family, mode, version):
    server = wharfd(*certificate["args"], host=FAMILIES[family]).serve_in_background()
    area = work_area(f"tls-ftplib-{family}-{mode}-{version}")
    data = os.urandom(3 * 1024 * 1024 + 17)        # beyond the mapped-copy size: the block copy
    small = os.urandom(20000)                       # the mapped copy
    text = b"first line\nsecond line\n" * 500
    put_file(os.path.join(area, "big"), data)
    put_file(os.path.join(area, "small"), small)
    put_file(os.path.join(area, "text"), text)
    maximum = ssl.TLSVersion.TLSv1_2 if version == "TLSv1.2" else None
    ftp = tls_login(server, os.path.basename(area), maximum=maximum, passive=mode == "passive")
    assert ftp.sock.version() == version

    assert sha(download(ftp, "big")) == sha(data)
    assert download(ftp, "small") == small
    got = bytearray()
    ftp.retrbinary("RETR big", got.extend, rest=1000000)      # REST under TLS
    assert bytes(got) == data[1000000:]

    upload = os.urandom(2 * 1024 * 1024 + 3)
    ftp.storbinary("STOR up", _reader(upload))
    assert file_sha(os.path.join(area, "up")) == sha(upload)
    ftp.storbinary("APPE up", _reader(b"tail"))
    assert file_sha(os.path.join(area, "up")) == sha(upload + b"tail")
    reply = ftp.storbinary("STOU up", _reader(b"unique"))
    assert reply.startswith("226 Transfer complete (unique file name:up.1)."), reply
    assert open(os.path.join(area, "up.1"), "rb").read() == b"unique"

    lines = []
    ftp.retrlines("RETR text", lines.append)                # TYPE A: CR LF on the wire, lines back
    assert lines == text.decode().splitlines()
    ftp.voidcmd("TYPE A")
    ftp.storlines("STOR text-up", _reader(b"one\r\ntwo\r\n"))
    assert open(os.path.join(area, "text-up"), "rb").read() == b"one\ntwo\n"
    ftp.voidcmd("TYPE I")

    listing = []
    ftp.retrlines("LIST", listing.append)
    assert any(line.endswith(" big") for line in listing), listing
    assert sorted(ftp.nlst()) == ["big", "small", "text", "text-up", "up", "up.1"]
    ftp.quit()


def _reader(data):
    import io
    return io.BytesIO(data)


def test_data_connection_without_session_reuse_is_refused(wharfd, certificate, syslog):
    server = wharfd(*certificate["args"]).serve_in_background()
    area = work_area("tls-noreuse")
    put_file(os.path.join(area, "f"), b"secret data")
    ftp = tls_login(server, "tls-noreuse", cls=ftplib.FTP_TLS)   # a fresh session on each data connection
    with pytest.raises(ftplib.error_temp) as refused:
        download(ftp, "f")
    assert str(refused.value) == ("425 Can't secure data connection: "
                                  "TLS session of the control connection not reused."), refused.value
    assert ftp.voidcmd("NOOP").startswith("200")       # the session goes on
    ftp.quit()
    syslog.wait_for(r"^data connection from \S+ refused: TLS session not resumed", mark=syslog.start)

    # --tls-no-reuse-check lets old clients through.
    lenient = wharfd(*certificate["args"], "--tls-no-reuse-check").serve_in_background()
    ftp = tls_login(lenient, "tls-noreuse", cls=ftplib.FTP_TLS)
    assert download(ftp, "f") == b"secret data"
    ftp.quit()


def test_in_band_stat_and_abor_during_a_protected_transfer(wharfd, certificate):
    server = wharfd(*certificate["args"]).serve_in_background()
    area = work_area("tls-abor")
    data = os.urandom(64 * 1024 * 1024)
    put_file(os.path.join(area, "big"), data)
    ftp = tls_login(server, "tls-abor")
    conn = ftp.transfercmd("RETR big")
    first = conn.recv(65536)
    assert first
    # STAT in the normal stream: answered during the transfer, which goes on.
    ftp.sock.sendall(b"STAT\r\n")
    status = ftp.getline()
    assert re.fullmatch(r"213 Status: \d+ of 67108864 bytes transferred", status), status
    count = int(status.split()[2])
    assert 0 < count < len(data)
    # ABOR: 426 and 226, no "Transfer complete".
    ftp.sock.sendall(b"ABOR\r\n")
    assert ftp.getline() == "426 Transfer aborted. Data connection closed."
    assert ftp.getline() == "226 Abort successful"
    conn.close()
    assert ftp.voidcmd("NOOP") == "200 NOOP command successful."
    ftp.quit()


# Passive only: curl 7.88 (Debian 12) never reads an actively made data
# connection once its control connection is TLS, whatever the PROT level
# ("sa_addr inet_ntop() failed" after the accept); it does the same against
# vsftpd. ftplib and lftp cover active mode.
@pytest.mark.parametrize("mode", ["passive"])
@pytest.mark.parametrize("family", FAMILIES)
def test_curl_explicit_tls(wharfd, certificate, family, mode, tmp_path):
    server = wharfd(*certificate["args"], host=FAMILIES[family]).serve_in_background()
    area = work_area(f"tls-curl-{family}-{mode}")
    data = os.urandom(5 * 1024 * 1024 + 11)
    put_file(os.path.join(area, "f"), data)
    url = f"{server.url}/{os.path.basename(area)}"
    base = ["curl", "-sS", "--max-time", "30", "--ssl-reqd", "-k", "-u", f"carol:{PASSWORD}"]
    if mode == "active":
        base += ["-P", "-"]
    got = tmp_path / "got"
    subprocess.run(base + ["-o", str(got), f"{url}/f"], check=True, timeout=60)
    assert file_sha(got) == sha(data)
    subprocess.run(base + ["-T", str(got), f"{url}/back"], check=True, timeout=60)
    assert file_sha(os.path.join(area, "back")) == sha(data)


def test_curl_implicit_ftps(wharfd, certificate, tmp_path):
    server = wharfd(*certificate["args"], "--tls-implicit").serve_in_background()
    area = work_area("tls-implicit")
    data = os.urandom(1024 * 1024)
    put_file(os.path.join(area, "f"), data)
    got = tmp_path / "got"
    subprocess.run(["curl", "-sS", "--max-time", "30", "-k", "-u", f"carol:{PASSWORD}", "-o", str(got),
                    f"ftps://127.0.0.1:{server.port}/tls-implicit/f"], check=True, timeout=60)
    assert file_sha(got) == sha(data)
    # The greeting itself comes inside TLS.
    raw = socket.create_connection((server.host, server.port), timeout=TIMEOUT)
    tls = client_context().wrap_socket(raw)
    assert tls.recv(100).startswith(b"220 ")
    tls.close()


@pytest.mark.parametrize("family,mode", [("IPv4", "passive"), ("IPv4", "active"), ("IPv6", "passive")])
def test_lftp_forced_tls(wharfd, certificate, family, mode, tmp_path):
    """lftp (GnuTLS) with TLS forced on both connections. IPv6 active is
    left out: to ::1 lftp sends an EPRT with the unspecified address."""
    server = wharfd(*certificate["args"], "-d", host=FAMILIES[family]).serve_in_background()
    area = work_area(f"tls-lftp-{family}-{mode}")
    data = os.urandom(4 * 1024 * 1024 + 5)
    put_file(os.path.join(area, "f"), data)
    put = tmp_path / "put"
    put.write_bytes(os.urandom(1024 * 1024))
    script = "; ".join([
        "set ftp:ssl-force true", "set ftp:ssl-protect-data true", "set ssl:verify-certificate no",
        "set net:max-retries 1", "set net:timeout 10", "set cmd:fail-exit yes", "set xfer:clobber yes",
        f"set ftp:passive-mode {'yes' if mode == 'passive' else 'no'}",
        f"open -u carol,{PASSWORD} -p {server.port} {FAMILIES[family]}",
        f"cd {os.path.basename(area)}", f"lcd {tmp_path}", "get f -o got", "put put -o put-back"])
    result = subprocess.run(["lftp", "-c", script], capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert file_sha(tmp_path / "got") == sha(data)
    assert file_sha(os.path.join(area, "put-back")) == file_sha(put)


def gnutls_session(server, lines, priority="NORMAL"):
    """gnutls-cli negotiating AUTH TLS itself, then sending `lines`."""
    return subprocess.run(["gnutls-cli", "--insecure", "--starttls-proto=ftp", f"--priority={priority}",
                           "-p", str(server.port), server.host], input="".join(l + "\r\n" for l in lines),
                          capture_output=True, text=True, timeout=TIMEOUT)


@pytest.mark.parametrize("priority,version", [("NORMAL:-VERS-ALL:+VERS-TLS1.3", "TLS1.3"),
                                              ("NORMAL:-VERS-ALL:+VERS-TLS1.2", "TLS1.2")])
def test_gnutls_handshake(wharfd, certificate, priority, version):
    server = wharfd(*certificate["args"]).serve_in_background()
    result = gnutls_session(server, ["USER carol", f"PASS {PASSWORD}", "PWD", "QUIT"], priority)
    assert f"- Description: ({version}-" in result.stdout, result.stdout + result.stderr
    assert "230 " in result.stdout and "257 " in result.stdout and "221 Goodbye." in result.stdout, result.stdout


def test_gnutls_old_versions_are_refused(wharfd, certificate):
    server = wharfd(*certificate["args"]).serve_in_background()
    result = gnutls_session(server, ["QUIT"], "NORMAL:-VERS-ALL:+VERS-TLS1.1:+VERS-TLS1.0")
    assert result.returncode != 0
    assert "Error in protocol version" in result.stdout, result.stdout + result.stderr


def test_feat_and_help_offer_the_commands(wharfd, certificate):
    control = wharfd(*certificate["args"]).connect()
    # FEAT answers before login, so that a client can look for AUTH TLS.
    before = control.command("FEAT")
    assert before.lines[-4:] == [" AUTH TLS", " PBSZ", " PROT", "End"], before
    control.login("carol")
    assert control.command("FEAT").raw == before.raw
    assert control.command("OPTS UTF8 ON").code == 501
    help_text = control.command("HELP").raw.decode()
    assert "PBSZ \r\n" in help_text and "PROT \r\n" in help_text and "AUTH \r\n" in help_text
    assert "CCC*" in help_text
    assert control.command("CCC").raw == b"502 CCC command not implemented.\r\n"


@pytest.mark.parametrize("family", FAMILIES)
def test_tls_required_logins(wharfd, certificate, family):
    server = wharfd(*certificate["args"], "--tls-required=logins", host=FAMILIES[family])
    control = server.connect()
    assert control.command("USER carol").raw == (
        b"530 Login needs a protected control connection: send AUTH TLS first.\r\n")
    assert control.command("USER ftp").code == 331         # anonymous may stay plain
    assert control.command("PASS guest@").code == 230
    control.command("QUIT")
    server.serve_in_background()
    ftp = tls_login(server, user="carol")                   # after AUTH TLS the login goes through
    ftp.quit()


def test_tls_required_all(wharfd, certificate):
    server = wharfd(*certificate["args"], "--tls-required=all")
    control = server.connect()
    assert control.command("USER ftp").code == 530
    control.command("QUIT")
    server.serve_in_background()
    area = work_area("tls-all")
    put_file(os.path.join(area, "f"), b"data")
    ftp = ReusingFTP_TLS(context=client_context(), timeout=TIMEOUT)
    ftp.connect(server.host, server.port)
    ftp.auth()
    ftp.login("carol", PASSWORD)
    ftp.cwd("tls-all")
    with pytest.raises(ftplib.error_perm) as clear:
        ftp.retrlines("LIST")                               # PROT is still C
    assert str(clear.value) == "521 Data connections must be protected: send PBSZ 0 and PROT P first."
    assert ftp.voidcmd("PBSZ 0") == "200 PBSZ=0"
    with pytest.raises(ftplib.error_perm) as prot_c:
        ftp.voidcmd("PROT C")
    assert str(prot_c.value).startswith("534 ")
    ftp.prot_p()
    assert download(ftp, "f") == b"data"
    ftp.quit()


def reply_line(stream):
    """One reply line from a file over the TLS socket."""
    line = stream.readline()
    assert line.endswith(b"\r\n"), line
    return line


def held_descriptors(pid):
    """What PID has open, leaving out the sanitizer build's report file."""
    held = {fd: os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
    return {fd: target for fd, target in held.items() if "/asan." not in target}


def test_tls_runs_in_the_pre_login_process_which_stays_as_an_unprivileged_relay(wharfd, certificate):
    server = wharfd(*certificate["args"])
    control = server.connect()
    monitor = control.child.pid
    assert control.command("AUTH TLS").raw == b"234 AUTH TLS successful; starting TLS negotiation.\r\n"
    tls = client_context().wrap_socket(control.sock)
    replies = tls.makefile("rb")
    # No process was forked for TLS: the pre-login process is still the
    # monitor's only child, and it holds the client's socket itself.
    tls.sendall(b"PBSZ 0\r\n")
    assert reply_line(replies) == b"200 PBSZ=0\r\n"
    [pre_login] = live_children(monitor)
    assert status_field(pre_login, "Uid") == ["65534"] * 4
    tls.sendall(b"USER carol\r\n")
    assert reply_line(replies).startswith(b"331 ")
    tls.sendall(f"PASS {PASSWORD}\r\n".encode())
    assert reply_line(replies).startswith(b"230 ")
    # After the login it is the relay, beside the account's process.
    deadline = time.time() + TIMEOUT
    while serving_process(monitor) == pre_login and time.time() < deadline:
        time.sleep(0.02)
    relay = pre_login
    assert live_children(monitor) == [relay, serving_process(monitor)]
    assert status_field(relay, "Uid") == ["65534"] * 4
    assert status_field(relay, "Gid") == ["65534"] * 4
    assert status_field(relay, "Groups") == ["65534"]   # the pre-login account's own group
    assert status_field(relay, "NoNewPrivs") == ["1"]
    assert status_field(relay, "CapEff") == ["0000000000000000"]
    # It keeps only the client's socket and its plain end: not the
    # monitor's channel, not the end it handed on.
    held = held_descriptors(relay)
    assert sorted(held) == ["0", "1"] and all(target.startswith("socket:") for target in held.values())
    tls.sendall(b"PWD\r\n")
    assert reply_line(replies).startswith(b"257 ")
    tls.sendall(b"QUIT\r\n")
    assert reply_line(replies) == b"221 Goodbye.\r\n"
    assert control.wait_exit() == 0
    deadline = time.time() + TIMEOUT
    while os.path.exists(f"/proc/{relay}") and time.time() < deadline:
        time.sleep(0.02)
    assert not os.path.exists(f"/proc/{relay}")


def test_quit_before_a_login_ends_tls_with_close_notify(wharfd, certificate):
    control = wharfd(*certificate["args"]).connect()
    assert control.command("AUTH TLS").code == 234
    # A bare TCP end would raise SSLEOFError here rather than read as the end.
    tls = client_context().wrap_socket(control.sock, suppress_ragged_eofs=False)
    tls.sendall(b"QUIT\r\n")
    assert tls.recv(100) == b"221 Goodbye.\r\n"
    assert tls.recv(100) == b""                      # close_notify
    assert control.wait_exit() == 0


def test_a_failed_handshake_ends_the_session_at_once(wharfd, certificate):
    control = wharfd(*certificate["args"]).connect()
    assert control.command("AUTH TLS").code == 234
    control.send(b"USER carol\r\n")                  # plain text where a ClientHello belongs
    started = time.time()
    assert control.wait_exit() == 255                # the connection is lost to the session
    assert time.time() - started < 5
    assert not control.read_all().startswith(b"331")


@pytest.mark.slow
@pytest.mark.parametrize("implicit", [False, True])
def test_a_client_silent_before_its_handshake_meets_the_idle_limit(wharfd, certificate, implicit):
    if implicit:
        # The greeting waits for the handshake: its write is what waits here.
        control = wharfd(*certificate["args"], "--tls-implicit", "-t", "1").connect(greeting=False)
    else:
        control = wharfd(*certificate["args"], "-t", "1").connect()
        assert control.command("AUTH TLS").code == 234
    started = time.time()
    assert control.wait_exit() == 1                  # the idle time-out's status
    assert 0.9 < time.time() - started < 5


@pytest.mark.parametrize("make_args,reason", [
    (lambda c: ["--tls-cert=/nonexistent/cert.pem"], "TLS certificate /nonexistent/cert.pem: No such file"),
    (lambda c: [f"--tls-cert={c['cert']}", f"--tls-key={c['other']}"], "does not match certificate"),
    (lambda c: [f"--tls-cert={c['cert']}"], "TLS key"),
    (lambda c: [f"--tls-cert={c['key']}", f"--tls-key={c['key']}"], "TLS certificate"),
])
def test_a_certificate_that_cannot_serve_stops_the_start(certificate, syslog, make_args, reason):
    args = make_args(certificate)
    # On a pipe: status 1, and standard error says what the log line says.
    started = run_wharfd(*args)
    assert started.returncode == 1
    record = syslog.wait_for(re.escape(reason), mark=syslog.start)
    assert record.priority == "err"
    assert started.stderr == f"wharfd: {record.message}\n".encode()
    # On a terminal the same reason is printed.
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(WHARFD, [WHARFD] + args)
    output = b""
    while True:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        output += chunk
    _, status = os.waitpid(pid, 0)
    assert os.WEXITSTATUS(status) == 1
    assert reason.encode() in output, output


def test_tls_options_need_a_certificate():
    started = run_wharfd("--tls-required=logins")
    assert started.returncode == 64
    assert b"TLS options need --tls-cert" in started.stderr


def test_byte_counts_in_the_log_and_a_dropped_data_connection(wharfd, certificate, syslog):
    """The transfer log line counts what went through TLS, and a client that
    drops a protected download mid-way costs it the transfer (426), not the
    session."""
    server = wharfd(*certificate["args"], "-l", "-l").serve_in_background()
    area = work_area("tls-count")
    put_file(os.path.join(area, "small"), os.urandom(12345))
    put_file(os.path.join(area, "big"), os.urandom(64 * 1024 * 1024))
    ftp = tls_login(server, "tls-count")
    assert len(download(ftp, "small")) == 12345
    syslog.wait_for(r"^get \S*tls-count/small = 12345 bytes$", mark=syslog.start)

    conn = ftp.transfercmd("RETR big")
    assert conn.recv(65536)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    conn.close()                                     # a reset, no close_notify
    with pytest.raises(ftplib.error_temp) as dropped:
        ftp.voidresp()
    assert str(dropped.value).startswith("426 Data connection: "), dropped.value
    assert ftp.voidcmd("NOOP") == "200 NOOP command successful."
    ftp.quit()


@pytest.mark.parametrize("implicit", [False, True])
def test_daemon_mode(certificate, tmp_path, implicit):
    """wharfd -D with TLS in a private network namespace: explicit FTPS on the
    ftp port, implicit FTPS on the ftps port (990)."""
    area = work_area(f"tls-daemon-{implicit}")
    data = os.urandom(1024 * 1024)
    put_file(os.path.join(area, "f"), data)
    got = tmp_path / "got"
    url = (f"ftps://127.0.0.1/{os.path.basename(area)}/f" if implicit
           else f"ftp://127.0.0.1/{os.path.basename(area)}/f")
    tls = "--ssl-reqd" if not implicit else "--ssl"
    script = f"""
        ip link set lo up
        {WHARFD} -D --pidfile={tmp_path}/pid {' '.join(certificate['args'])} {'--tls-implicit' if implicit else ''}
        for i in $(seq 100); do [ -s {tmp_path}/pid ] && break; sleep 0.05; done
        curl -sS --max-time 20 {tls} -k -u carol:{PASSWORD} -o {got} {url}; status=$?
        kill -TERM $(cat {tmp_path}/pid)
        exit $status
    """
    result = subprocess.run(["unshare", "-n", "sh", "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert file_sha(got) == sha(data)
