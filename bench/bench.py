#!/usr/bin/python3
"""Side-by-side benchmark of wharfd and vsftpd: the driver.

bench/run.sh builds everything and calls this twice:
  bench.py prepare FIXTURE            adds the benchmark account and vsftpd's
                                      configuration to the fixture tree
  bench.py run FIXTURE [options]      inside the private mount, network and
                                      pid namespaces: makes the files, starts
                                      both servers, runs the workload
                                      interleaved and prints medians and ratios

Every figure is measured by the benchmark's own client (ftpbench), which
times itself; this script only orders the runs and does the arithmetic.
"""
import argparse
import json
import os
import shlex
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "system"))
import fixture  # noqa: E402  (the system tests' fixture: accounts, hashes)

USER = "bench"
UID = 2200
PASSWORD = fixture.PASSWORD
MiB = 1 << 20
GiB = 1 << 30

WHARFD_PORT = 21        # daemon mode listens on the ftp service's port
WHARFD_INETD_PORT = 2121
VSFTPD_PORT = 2100
VSFTPD_INETD_PORT = 2101


# ---------------------------------------------------------------- prepare

def add_account(etc, home):
    """The one account both servers serve: SHA-512 crypt (cheap and the same
    for both, so a login costs what the server does around it), a real shell,
    not confined to a changed root by either server."""
    sha = fixture.hash_password(PASSWORD)
    appends = {
        "passwd": f"{USER}:x:{UID}:{UID}:Benchmark:{home}:/bin/bash\n",
        "shadow": f"{USER}:{sha}:19000:0:99999:7:::\n",
        "group": f"{USER}:x:{UID}:\n",
        "gshadow": f"{USER}:!::\n",
    }
    for name, line in appends.items():
        with open(os.path.join(etc, name), "a") as f:
            f.write(line)
    os.makedirs(os.path.join(etc, "pam.d"), exist_ok=True)
    # vsftpd authenticates through PAM: plain pam_unix over the same shadow
    # file, no list modules, so both servers check one hash and nothing more.
    fixture.write(os.path.join(etc, "pam.d", "vsftpd"),
                  "auth required pam_unix.so\n"
                  "account required pam_unix.so\n"
                  "session required pam_unix.so\n")


VSFTPD_COMMON = """\
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
dirmessage_enable=NO
xferlog_enable=NO
syslog_enable=NO
connect_from_port_20=NO
ascii_upload_enable=YES
ascii_download_enable=YES
use_localtime=NO
ssl_enable=NO
pam_service_name=vsftpd
secure_chroot_dir=/var/run/vsftpd/empty
# The per-session network and pid namespaces are a hardening that wharfd
# does not have; creating a network namespace per login costs milliseconds,
# so leaving it on would measure the kernel, not the server.
isolate=NO
isolate_network=NO
# Room for the 256-client figure (vsftpd refuses with 421 beyond its limits).
max_clients=5000
max_per_ip=5000
"""


# The FTPS figures: one certificate (ECDSA P-256) and one cipher for both
# servers. vsftpd 3.0.3 has no setting for TLS 1.3 suites or versions above
# its ssl_tlsv1, so the client holds both to TLS 1.2, where the one cipher
# both servers allow is ECDHE-ECDSA-AES128-GCM-SHA256; vsftpd checks session
# reuse on data connections by default (require_ssl_reuse), as wharfd does.
TLS_CIPHER = "ECDHE-ECDSA-AES128-GCM-SHA256"


def tls_certificate(top):
    return os.path.join(top, "tls.pem")


def vsftpd_tls_lines(top):
    cert = tls_certificate(top)
    return (f"ssl_enable=YES\nrsa_cert_file={cert}\nrsa_private_key_file={cert}\n"
            "ssl_sslv2=NO\nssl_sslv3=NO\n"
            f"ssl_ciphers={TLS_CIPHER}\nforce_local_logins_ssl=YES\nforce_local_data_ssl=YES\n")


def write_vsftpd_configs(top):
    d = os.path.join(top, "vsftpd")
    os.makedirs(d, exist_ok=True)
    daemon = VSFTPD_COMMON + ("listen=YES\nlisten_ipv6=NO\nbackground=NO\n"
                              f"listen_address=127.0.0.1\nlisten_port={VSFTPD_PORT}\n")
    inetd = VSFTPD_COMMON + "listen=NO\nlisten_ipv6=NO\n"
    fixture.write(os.path.join(d, "daemon.conf"), daemon)
    fixture.write(os.path.join(d, "inetd.conf"), inetd)
    # The last ssl_enable wins in vsftpd's configuration.
    fixture.write(os.path.join(d, "daemon-tls.conf"), daemon + vsftpd_tls_lines(top))
    fixture.write(os.path.join(d, "inetd-tls.conf"), inetd + vsftpd_tls_lines(top))


def prepare(top):
    home = os.path.join(top, "home", USER)
    os.makedirs(home, exist_ok=True)
    add_account(os.path.join(top, "etc"), home)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost", "-keyout", tls_certificate(top), "-out",
                    tls_certificate(top)], check=True, capture_output=True)
    write_vsftpd_configs(top)


# ---------------------------------------------------------------- sizes

class Sizes:
    """What each figure moves. The smoke sizes only prove that every path
    still works end to end."""

    def __init__(self, smoke):
        self.smoke = smoke
        if smoke:
            self.retr = [("64 KiB", 64 << 10), ("1 MiB", MiB), ("4 MiB", 4 * MiB), ("8 MiB", 8 * MiB)]
            self.big = 4 * MiB
            self.stor = 4 * MiB
            self.text = 1 * MiB
            self.listing = [200, 2000, 5000]
            self.listing_main = 2000
            self.small_files = 50
            self.clients = [4, 8, 16]
            self.clients_main = 4
            self.session_seconds = 0.3
        else:
            self.retr = [("1 MiB", MiB), ("64 MiB", 64 * MiB), ("1 GiB", GiB), ("5 GiB", 5 * GiB)]
            self.big = GiB
            self.stor = GiB
            self.text = 256 * MiB
            self.listing = [2000, 20000, 200000]
            self.listing_main = 20000
            self.small_files = 1000
            self.clients = [16, 64, 256]
            self.clients_main = 16
            self.session_seconds = 3.0


def human(n):
    for unit, size in (("GiB", GiB), ("MiB", MiB), ("KiB", 1024)):
        if n >= size and n % size == 0:
            return f"{n // size} {unit}"
    return f"{n} B"


# ---------------------------------------------------------------- data files

def retr_name(size):
    return f"retr-{size}.bin"


def write_pattern(path, size, seed):
    """Content that is not all zeros (a repeated pseudo-random mebibyte);
    sizes above 1 GiB are sparse: their content does not matter to FTP and
    the page cache need not hold them."""
    with open(path, "wb") as f:
        if size > GiB:
            f.truncate(size)
            return
        block = bytes((i * 131 + seed * 7 + (i >> 12)) & 0xFF for i in range(MiB)) if size >= MiB else None
        if block is None:
            f.write(os.urandom(size))
            return
        left = size
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


def write_text(path, size):
    """Lines of 80 bytes (79 characters and a line feed)."""
    lines = []
    for i in range(4096):
        body = f"line {i:06d} " + "the quick brown fox jumps over the lazy dog 0123456789 abcdefghij"
        lines.append(body[:79].ljust(79, ".") + "\n")
    chunk = "".join(lines).encode()
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(chunk))
            f.write(chunk[:n])
            left -= n


def make_files(home, sizes):
    started = time.time()
    for _, size in sizes.retr:
        write_pattern(os.path.join(home, retr_name(size)), size, size % 251)
    if not os.path.exists(os.path.join(home, retr_name(sizes.big))):
        write_pattern(os.path.join(home, retr_name(sizes.big)), sizes.big, 3)
    write_text(os.path.join(home, "text.txt"), sizes.text)
    for n in sizes.listing:
        d = os.path.join(home, f"dir-{n}")
        os.mkdir(d)
        for i in range(n):
            os.close(os.open(os.path.join(d, f"entry-{i:07d}"), os.O_CREAT | os.O_WRONLY, 0o644))
    small = os.path.join(home, "small")
    os.mkdir(small)
    block = os.urandom(4096)
    for i in range(sizes.small_files):
        with open(os.path.join(small, f"f{i:05d}"), "wb") as f:
            f.write(block)
    subprocess.run(["chown", "-R", f"{UID}:{UID}", home], check=True)
    print(f"files made in {time.time() - started:.1f} s", flush=True)


# ---------------------------------------------------------------- servers

def wait_for_greeting(port, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                if s.recv(64).startswith(b"220"):
                    return True
        except OSError:
            time.sleep(0.05)
    return False


def children_of(pid):
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        kids.setdefault(int(fields[1]), []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        for k in kids.get(p, []):
            out.append(k)
            todo.append(k)
    return out


class Server:
    """One server under test: how it is started and where it listens. The
    listener's own process is never counted in a figure."""

    def __init__(self, name, port, argv, pid_file=None):
        self.name, self.port, self.argv, self.pid_file = name, port, argv, pid_file
        self.process = None
        self.listener_pid = None

    def start(self):
        self.process = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        if self.pid_file:
            # A daemon detaches: its listener's pid is in the pid file.
            self.process.wait(timeout=10)
        if not wait_for_greeting(self.port):
            raise RuntimeError(f"{self.name} does not greet on port {self.port}: {' '.join(self.argv)}")
        if self.pid_file:
            with open(self.pid_file) as f:
                self.listener_pid = int(f.read().strip())
        else:
            self.listener_pid = self.process.pid

    def sessions(self):
        return children_of(self.listener_pid)

    def stop(self):
        for pid in [self.listener_pid] + self.sessions():
            try:
                os.kill(pid, 15)
            except (OSError, TypeError):
                pass
        if self.process and self.process.poll() is None:
            self.process.wait(timeout=10)


def make_servers(args, top, tls=False):
    """The two servers; with `tls`, both with FTPS required, the same
    certificate and the same TLS 1.2 cipher."""
    wharfd = os.path.abspath(args.wharfd)
    vsftpd = os.path.abspath(args.vsftpd)
    launcher = os.path.abspath(args.launcher)
    tls_args = [f"--tls-cert={tls_certificate(top)}", f"--tls-ciphers={TLS_CIPHER}", "--tls-required=all"] \
        if tls else []
    suffix = "-tls" if tls else ""
    if args.launch == "daemon":
        pid_file = os.path.join("/run", "wharfd-bench.pid")
        w = Server("wharfd", WHARFD_PORT, [wharfd, "-D", f"--pidfile={pid_file}", *tls_args], pid_file)
        v = Server("vsftpd", VSFTPD_PORT, [vsftpd, os.path.join(top, "vsftpd", f"daemon{suffix}.conf")])
    else:
        w = Server("wharfd", WHARFD_INETD_PORT, [launcher, "127.0.0.1", str(WHARFD_INETD_PORT), wharfd, *tls_args])
        v = Server("vsftpd", VSFTPD_INETD_PORT, [launcher, "127.0.0.1", str(VSFTPD_INETD_PORT), vsftpd,
                                                 os.path.join(top, "vsftpd", f"inetd{suffix}.conf")])
    return w, v


def pick_launch(args, top):
    """Daemon mode when wharfd has it (a resident listener that forks, as
    vsftpd's listen=YES does); else both under the benchmark's C launcher
    (fork and exec per connection, vsftpd with listen=NO)."""
    if args.launch != "auto":
        return
    args.launch = "daemon"
    w, _ = make_servers(args, top)
    try:
        w.start()
        w.stop()
    except Exception as e:  # noqa: BLE001 - any failure means: no daemon mode yet
        print(f"wharfd daemon mode unavailable ({e}); both servers run under the C launcher", flush=True)
        try:
            w.stop()
        except Exception:  # noqa: BLE001
            pass
        args.launch = "inetd"


# ---------------------------------------------------------------- measuring

class Client:
    def __init__(self, path, tls=False):
        self.path = path
        self.tls = tls

    def argv(self, server, *mode):
        return [self.path, *(["-s", "-2"] if self.tls else []), "-h", "127.0.0.1", "-p", str(server.port), "-u", USER, "-w", PASSWORD, *map(str, mode)]

    def run(self, server, *mode, timeout=600):
        argv = self.argv(server, *mode) if server else [self.path, *map(str, mode)]
        try:
            out = subprocess.run(argv, capture_output=True, text=True, timeout=timeout).stdout.strip()
        except subprocess.TimeoutExpired:
            return {"error": f"timed out after {timeout} s: {shlex.join(argv)}"}
        line = out.splitlines()[-1] if out else "error: no output"
        if not line.startswith("ok "):
            return {"error": line}
        return {k: float(v) for k, v in (kv.split("=", 1) for kv in line[3:].split())}


def rss_of_idle_session(client, server):
    """VmRSS (and PSS) summed over every process that serves one idle,
    logged-in session: the listener's descendants while the session waits."""
    deadline = time.time() + 5
    while server.sessions() and time.time() < deadline:
        time.sleep(0.05)
    p = subprocess.Popen(client.argv(server, "idle"), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = p.stdout.readline().strip()
        if not line.startswith("ok"):
            return {"error": line or "idle client failed"}
        time.sleep(0.3)
        rss = pss = 0
        pids = server.sessions()
        for pid in pids:
            try:
                with open(f"/proc/{pid}/status") as f:
                    rss += next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
                with open(f"/proc/{pid}/smaps_rollup") as f:
                    pss += next(int(l.split()[1]) for l in f if l.startswith("Pss:"))
            except (OSError, StopIteration):
                pass
        return {"kib": float(rss), "pss": float(pss), "processes": float(len(pids))}
    finally:
        p.stdin.close()
        p.wait(timeout=30)


class Figure:
    """One measured quantity. `run(server)` returns the client's result;
    `value` picks the number; higher_better tells the ratio's direction."""

    def __init__(self, key, label, unit, value, run, loopback=None, higher_better=True, expect=None,
                 target=None, group="main", detail=None):
        self.key, self.label, self.unit, self.value, self.run = key, label, unit, value, run
        self.loopback, self.higher_better, self.expect = loopback, higher_better, expect
        self.target, self.group = target, group
        self.detail = detail  # (function of a result, unit) shown beside the growth figures


def mb_per_s(r):
    return r["bytes"] / r["seconds"] / 1e6


def build_figures(sizes, client, home):
    def retr(size, kind="I"):
        return lambda s: client.run(s, "retr", retr_name(size), kind)

    def loop(size):
        return lambda: client.run(None, "loopback", os.path.join(home, retr_name(size)))

    def sessions(clients):
        return lambda s: client.run(s, "sessions", sizes.session_seconds, clients)

    def listing(n):
        return lambda s: client.run(s, "list", f"dir-{n}")

    def stor(s):
        r = client.run(s, "stor", "upload.bin", sizes.stor)
        try:
            os.unlink(os.path.join(home, "upload.bin"))
        except OSError:
            pass
        return r

    def group(main):
        return "main" if main else "growth"

    def rate(r):
        return r["rate"]

    def seconds(r):
        return r["seconds"]

    text_wire = sizes.text + sizes.text // 80
    big = [Figure(f"retr{size}", f"RETR {human(size)}, image", "MB/s", mb_per_s, retr(size), loop(size),
                  expect=("bytes", size), target=(1.0, 0.9) if size == sizes.big else None,
                  group=group(size == sizes.big)) for _, size in sizes.retr]
    lists = [Figure(f"list{n}", f"LIST {n:,} entries", "s", seconds, listing(n), higher_better=False,
                    expect=("lines", (n, n + 1)), target=0.7 if n == sizes.listing_main else None,
                    group=group(n == sizes.listing_main),
                    detail=[(lambda r, n=n: r["seconds"] / n * 1e6, "us/entry")]) for n in sizes.listing]
    p99 = (lambda r: r["p99_ms"], "ms p99")
    stalls = (lambda r: r["stalled"], "stalled")
    crowds = [Figure(f"sess{n}", f"sessions/s, {n} at once", "1/s", rate, sessions(n),
                     target=1.8 if n == sizes.clients_main else None, group=group(n == sizes.clients_main),
                     detail=[p99, stalls]) for n in sizes.clients]
    main = [
        Figure("stor", f"STOR {human(sizes.stor)}, image", "MB/s", mb_per_s, stor,
               expect=("bytes", sizes.stor), target=1.8),
        Figure("ascii", f"RETR {human(sizes.text)} text, ASCII", "MB/s", mb_per_s,
               lambda s: client.run(s, "retr", "text.txt", "A"), expect=(("bytes", text_wire), ("bare_lf", 0)), target=2.0),
        Figure("sess1", "sessions/s, one client at a time", "1/s", rate, sessions(1), target=1.8, detail=[p99, stalls]),
        Figure("files", f"4 KiB files/s ({sizes.small_files} x EPSV+RETR, one session)", "1/s", rate,
               lambda s: client.run(s, "files", "small", sizes.small_files),
               expect=("bytes", 4096 * sizes.small_files), target=1.8),
        Figure("rss", "RSS of one idle logged-in session", "KiB", lambda r: r["kib"],
               lambda s: rss_of_idle_session(client, s), higher_better=False, target=0.6),
        Figure("pss", "PSS of one idle logged-in session (shared pages split)", "KiB", lambda r: r["pss"],
               lambda s: rss_of_idle_session(client, s), higher_better=False),
    ]
    return big + lists + crowds + main


def build_tls_figures(sizes, client, home):
    """FTPS: AUTH TLS, PBSZ 0, PROT P and resumed data sessions (ftpbench -s)."""
    def stor(s):
        r = client.run(s, "stor", "upload-tls.bin", sizes.stor)
        try:
            os.unlink(os.path.join(home, "upload-tls.bin"))
        except OSError:
            pass
        return r

    p99 = (lambda r: r["p99_ms"], "ms p99")
    return [
        Figure("tls_retr", f"FTPS RETR {human(sizes.big)}, image, PROT P", "MB/s", mb_per_s,
               lambda s: client.run(s, "retr", retr_name(sizes.big), "I"), expect=("bytes", sizes.big), target=1.0),
        Figure("tls_stor", f"FTPS STOR {human(sizes.stor)}, image, PROT P", "MB/s", mb_per_s, stor,
               expect=("bytes", sizes.stor), target=1.0),
        Figure("tls_sess1", "FTPS sessions/s (AUTH TLS + login), one client at a time", "1/s",
               lambda r: r["rate"], lambda s: client.run(s, "sessions", sizes.session_seconds, 1), target=1.5,
               detail=[p99]),
        Figure(f"tls_sess{sizes.clients_main}", f"FTPS sessions/s (AUTH TLS + login), {sizes.clients_main} at once",
               "1/s", lambda r: r["rate"], lambda s: client.run(s, "sessions", sizes.session_seconds,
                                                                   sizes.clients_main), target=1.5, detail=[p99]),
    ]


def check(fig, r):
    if "error" in r:
        return r["error"]
    expected = fig.expect or ()
    if expected and not isinstance(expected[0], tuple):
        expected = (expected,)
    for key, want in expected:
        if r.get(key) not in (want if isinstance(want, tuple) else (want,)):
            return f"{key}={r.get(key)}, expected {want}"
    return None


def measure(figures, servers, rounds, only):
    data = {f.key: {"loopback": [], "errors": [], **{s.name: [] for s in servers},
                    **{s.name + " detail": [] for s in servers}} for f in figures}
    for rnd in range(rounds):
        order = servers if rnd % 2 == 0 else list(reversed(servers))
        print(f"round {rnd + 1}/{rounds}: " + ", ".join(s.name for s in order), flush=True)
        for fig in figures:
            if only and fig.key not in only:
                continue
            d = data[fig.key]
            if fig.loopback:
                r = fig.loopback()
                if "error" not in r:
                    d["loopback"].append(mb_per_s(r))
            for s in order:
                r = fig.run(s)
                problem = check(fig, r)
                if problem:
                    d["errors"].append(f"{s.name}: {problem}")
                    print(f"  {fig.label}: {s.name}: {problem}", flush=True)
                else:
                    d[s.name].append(fig.value(r))
                    if fig.detail:
                        d[s.name + " detail"].append([fn(r) for fn, _ in fig.detail])
    return data


# ---------------------------------------------------------------- report

def med(xs):
    return statistics.median(xs) if xs else None


def num(x, unit=""):
    if x is None:
        return "n/a"
    if unit == "s":
        return f"{x:.4f}" if x < 1 else f"{x:.2f}"
    return f"{x:,.0f}" if x >= 100 else f"{x:.2f}"


def verdict(fig, ratio, vs_loop):
    if fig.target is None or ratio is None:
        return ""
    if isinstance(fig.target, tuple):
        want, loop_want = fig.target
        ok = ratio >= want and (vs_loop is None or vs_loop >= loop_want)
        return f"{'met' if ok else 'missed'} (>= {want}, >= {loop_want} of loopback)"
    ok = ratio >= fig.target if fig.higher_better else ratio <= fig.target
    return f"{'met' if ok else 'missed'} ({'>=' if fig.higher_better else '<='} {fig.target})"


def report(figures, data, rounds, launch, command):
    lines = []
    out = lines.append
    out(f"Medians of {rounds} interleaved round(s); launch: {launch}; ratio = wharfd / vsftpd "
        "(for s and KiB lower is better, for the rest higher).")
    out("")
    out("| figure | unit | wharfd | vsftpd | ratio | loopback | wharfd / loopback | target |")
    out("|---|---|---:|---:|---:|---:|---:|---|")
    for f in figures:
        if f.group != "main":
            continue
        w, v, lo, ratio, vs_loop = medians(data[f.key])
        out(f"| {f.label}{failed_note(data[f.key])} | {f.unit} | {num(w, f.unit)} | {num(v, f.unit)} | "
            f"{ratio_text(ratio)} | {num(lo) if f.loopback else ''} | "
            f"{ratio_text(vs_loop) if f.loopback else ''} | {verdict(f, ratio, vs_loop)} |")
    out("")
    out("How cost grows (linear growth: LIST cost per entry stays flat, and so do RETR rates and session rates; "
        "beside the sessions, the 99th percentile of one session's time):")
    out("")
    out("| figure | unit | wharfd | vsftpd | ratio | loopback | wharfd detail | vsftpd detail |")
    out("|---|---|---:|---:|---:|---:|---:|---:|")
    series = [f for f in figures if f.key.startswith("list")] + \
             [f for f in figures if f.key.startswith("retr")] + \
             sorted((f for f in figures if f.key.startswith("sess")), key=lambda f: int(f.key[4:]))
    for f in series:
        w, v, lo, ratio, _ = medians(data[f.key])
        per = [detail_text(f, data[f.key][name + " detail"]) for name in ("wharfd", "vsftpd")]
        out(f"| {f.label}{failed_note(data[f.key])} | {f.unit} | {num(w, f.unit)} | {num(v, f.unit)} | "
            f"{ratio_text(ratio)} | {num(lo) if f.loopback else ''} | {per[0]} | {per[1]} |")
    out("")
    errors = [(f, data[f.key]["errors"][0]) for f in figures if data[f.key]["errors"]]
    if errors:
        out("Failed runs (the first of each figure):")
        out("")
        for f, e in errors:
            out(f"- {f.label}: {e}")
        out("")
    out(f"Made by: `{command}`")
    return "\n".join(lines)


def detail_text(f, rows):
    if not f.detail or not rows:
        return ""
    parts = []
    for i, (_, unit) in enumerate(f.detail):
        x = med([row[i] for row in rows])
        parts.append(f"{x:.0f} {unit}" if unit == "stalled" else f"{x:.2f} {unit}")
    return ", ".join(parts)


def medians(d):
    w, v, lo = med(d["wharfd"]), med(d["vsftpd"]), med(d["loopback"])
    ratio = w / v if w is not None and v else None
    vs_loop = w / lo if w is not None and lo else None
    return w, v, lo, ratio, vs_loop


def ratio_text(x):
    return "n/a" if x is None else f"{x:.2f}"


def failed_note(d):
    return f" ({len(d['errors'])} runs failed)" if d["errors"] else ""


# ---------------------------------------------------------------- main

def set_network_limits():
    """Many short connections: a wide port range and reuse of TIME_WAIT
    ports, in this private network namespace only."""
    for path, value in (("/proc/sys/net/ipv4/ip_local_port_range", "10000 65000"),
                        ("/proc/sys/net/ipv4/tcp_tw_reuse", "1")):
        try:
            with open(path, "w") as f:
                f.write(value)
        except OSError as e:
            print(f"cannot set {path}: {e}", flush=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def run(args):
    top = args.fixture
    home = os.path.join(top, "home", USER)
    sizes = Sizes(args.smoke)
    set_network_limits()
    os.makedirs("/run/vsftpd/empty", mode=0o755, exist_ok=True)
    make_files(home, sizes)
    pick_launch(args, top)
    servers = make_servers(args, top)
    for s in servers:
        s.start()
    if args.exec:
        # A shell among the running servers, for profiling and debugging.
        env = dict(os.environ, WHARFD_PORT=str(servers[0].port), VSFTPD_PORT=str(servers[1].port),
                   WHARFD_LISTENER=str(servers[0].listener_pid), VSFTPD_LISTENER=str(servers[1].listener_pid),
                   FTPBENCH=os.path.abspath(args.client), BENCH_HOME=home)
        try:
            return subprocess.run(["sh", "-c", args.exec], env=env).returncode
        finally:
            for s in servers:
                s.stop()
    client = Client(os.path.abspath(args.client))
    figures = build_figures(sizes, client, home)
    only = set(args.only.split(",")) if args.only else None
    try:
        data = measure(figures, servers, args.rounds, only)
    finally:
        for s in servers:
            s.stop()
    # FTPS: the same two servers again, now with TLS required.
    tls_figures = build_tls_figures(sizes, Client(os.path.abspath(args.client), tls=True), home)
    if not only or any(f.key in only for f in tls_figures):
        tls_servers = make_servers(args, top, tls=True)
        for s in tls_servers:
            s.start()
        try:
            data.update(measure(tls_figures, tls_servers, args.rounds, only))
        finally:
            for s in tls_servers:
                s.stop()
    figures = figures + tls_figures
    if only:
        figures = [f for f in figures if f.key in only]
    text = report(figures, data, args.rounds, args.launch, args.command)
    print()
    print(text, flush=True)
    if args.results:
        with open(args.results, "w") as f:
            f.write(text + "\n")
    if args.raw:
        with open(args.raw, "w") as f:
            json.dump(data, f, indent=1)
    failures = sum(len(data[f.key]["errors"]) for f in figures)
    if args.smoke:
        runs = sum(len(data[f.key][s.name]) for f in figures for s in servers) + failures
        print(f"smoke: {runs - failures} passed, {failures} failed")
    return 1 if failures and args.strict else 0


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="what", required=True)
    pp = sub.add_parser("prepare")
    pp.add_argument("fixture")
    pr = sub.add_parser("run")
    pr.add_argument("fixture")
    pr.add_argument("--wharfd", required=True)
    pr.add_argument("--vsftpd", required=True)
    pr.add_argument("--client", required=True)
    pr.add_argument("--launcher", required=True)
    pr.add_argument("--rounds", type=int, default=5)
    pr.add_argument("--smoke", action="store_true")
    pr.add_argument("--launch", choices=("auto", "daemon", "inetd"), default="auto")
    pr.add_argument("--only", help="comma-separated figure keys")
    pr.add_argument("--results", help="write the table (Markdown) here")
    pr.add_argument("--raw", help="write every round's numbers (JSON) here")
    pr.add_argument("--strict", action="store_true", help="exit 1 when any run failed")
    pr.add_argument("--command", default="bench/run.sh")
    pr.add_argument("--exec", help="run this shell command among the started servers instead of measuring")
    args = p.parse_args()
    if args.what == "prepare":
        prepare(args.fixture)
        return 0
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
