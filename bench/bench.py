#!/usr/bin/python3
"""Side-by-side benchmark of wharfd and its peers (vsftpd, pure-ftpd,
proftpd) against the floors of the machine: the driver.

bench/run.sh builds everything and calls this twice:
  bench.py prepare FIXTURE            adds the benchmark account (and the PAM
                                      stack vsftpd logs in through) to the
                                      fixture tree
  bench.py run FIXTURE [options]      inside the private mount, network and
                                      pid namespaces: makes the files, starts
                                      every server, runs the workload and the
                                      floors interleaved and prints medians
                                      and ratios

Every figure is measured by the benchmark's own client (ftpbench), which
times itself; this script only orders the runs and does the arithmetic.
"""
import argparse
import json
import os
import shlex
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "system"))
import fixture  # noqa: E402  (the system tests' fixture: accounts, hashes)
import report  # noqa: E402
import servers as peers  # noqa: E402

USER = "bench"
UID = 2200
PASSWORD = fixture.PASSWORD
MiB = 1 << 20
GiB = 1 << 30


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


def prepare(top):
    home = os.path.join(top, "home", USER)
    os.makedirs(home, exist_ok=True)
    add_account(os.path.join(top, "etc"), home)


# ---------------------------------------------------------------- sizes

class Sizes:
    """What each figure moves. The smoke sizes only prove that every path
    still works end to end; the growth series run to a million entries and
    20 GiB only in full runs."""

    def __init__(self, smoke):
        self.smoke = smoke
        if smoke:
            self.retr = [64 << 10, MiB, 4 * MiB, 8 * MiB]
            self.big = 4 * MiB
            self.stor = 4 * MiB
            self.text = 1 * MiB
            self.listing = [200, 2000, 5000]
            self.listing_main = 2000
            self.small_files = 50
            self.clients = [4, 16]
            self.clients_main = [4, 16]
            self.session_seconds = 0.3
        else:
            self.retr = [MiB, 64 * MiB, GiB, 5 * GiB, 20 * GiB]
            self.big = GiB
            self.stor = GiB
            self.text = 256 * MiB
            self.listing = [2000, 20000, 200000, 1000000]
            self.listing_main = 20000
            self.small_files = 1000
            self.clients = [16, 64, 256]
            self.clients_main = [16, 256]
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
    for size in sizes.retr:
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


# ---------------------------------------------------------------- measuring

class Client:
    def __init__(self, path, tls=False):
        self.path, self.tls = path, tls

    def argv(self, server, *mode):
        return [self.path, "-h", "127.0.0.1", "-p", str(server.port), "-u", USER, "-w", PASSWORD,
                *(["-t"] if self.tls else []), *map(str, mode)]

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


def memory_of_idle_session(client, server):
    """VmRSS and PSS summed over every process that serves one idle,
    logged-in session: the processes that hold its connection and their
    relatives below the listener (peers.session_serving)."""
    p = subprocess.Popen(client.argv(server, "idle"), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = p.stdout.readline().strip()
        if not line.startswith("ok"):
            return {"error": line or "idle client failed"}
        time.sleep(0.3)
        rss = pss = 0
        pids = peers.session_serving(server.listener_pid, p.pid)
        for pid in pids:
            try:
                with open(f"/proc/{pid}/status") as f:
                    rss += next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
                with open(f"/proc/{pid}/smaps_rollup") as f:
                    pss += next(int(l.split()[1]) for l in f if l.startswith("Pss:"))
            except (OSError, StopIteration):
                pass
        if not pids:
            return {"error": "no process serves the idle session"}
        return {"kib": float(rss), "pss": float(pss), "processes": float(len(pids))}
    finally:
        p.stdin.close()
        p.wait(timeout=30)


class Target:
    """What wharfd must reach: a ratio to the best peer (>= for rates, <=
    for times and sizes), optionally a ratio to the floor, and for the
    crowded session figure no stalled connection."""

    def __init__(self, peer, floor=None, no_stall=False):
        self.peer, self.floor, self.no_stall = peer, floor, no_stall


class Figure:
    """One measured quantity. `run(server)` returns the client's result;
    `value` picks the number; `floor()` measures the machine's floor for
    it with no FTP around; `design_floor()`, where there is one, the floor
    of a bare server built as wharfd is, which no server of that design can
    pass; higher_better tells the ratios' direction."""

    def __init__(self, key, label, unit, value, run, floor=None, higher_better=True, expect=None,
                 target=None, group="main", detail=None, floor_name=None, design_floor=None,
                 design_floor_name=None):
        self.key, self.label, self.unit, self.value, self.run = key, label, unit, value, run
        self.floor, self.higher_better, self.expect = floor, higher_better, expect
        self.target, self.group, self.floor_name = target, group, floor_name
        self.design_floor, self.design_floor_name = design_floor, design_floor_name
        self.detail = detail  # [(function of a result, unit)] shown beside the growth figures


def mb_per_s(r):
    return r["bytes"] / r["seconds"] / 1e6


def store_and_remove(client, server, sizes, home):
    """One STOR of the benchmark's upload, whose file is then removed so
    that the next round writes a new one."""
    r = client.run(server, "stor", "upload.bin", sizes.stor)
    try:
        os.unlink(os.path.join(home, "upload.bin"))
    except OSError:
        pass
    return r


def build_figures(sizes, client, home):
    def retr(size, kind="I"):
        return lambda s: client.run(s, "retr", retr_name(size), kind)

    def loop(size):
        return lambda: client.run(None, "loopback", os.path.join(home, retr_name(size)))

    def sessions(clients):
        return lambda s: client.run(s, "sessions", sizes.session_seconds, clients)

    def fork_floor(clients):
        return lambda: client.run(None, "forkfloor", sizes.session_seconds, clients)

    def privsep_floor(clients):
        return lambda: client.run(None, "privfloor", sizes.session_seconds, clients)

    def listing(n):
        return lambda s: client.run(s, "list", f"dir-{n}")

    def walk(n):
        return lambda: client.run(None, "walk", os.path.join(home, f"dir-{n}"))

    def stor(s):
        return store_and_remove(client, s, sizes, home)

    def group(main):
        return "main" if main else "growth"

    def rate(r):
        return r["rate"]

    def seconds(r):
        return r["seconds"]

    text_wire = sizes.text + sizes.text // 80
    per_byte = (lambda r: r["seconds"] / r["bytes"] * 1e9, "ns/B")
    big = [Figure(f"retr{size}", f"RETR {human(size)}{' (sparse)' if size > GiB else ''}, image", "MB/s",
                  mb_per_s, retr(size), loop(size), expect=("bytes", size),
                  target=Target(1.0, 0.9) if size == sizes.big else None, group=group(size == sizes.big),
                  detail=[per_byte], floor_name="loopback (sendfile to a discarding receiver)")
           for size in sizes.retr]
    lists = [Figure(f"list{n}", f"LIST {n:,} entries", "s", seconds, listing(n), walk(n), higher_better=False,
                    expect=("lines", (n, n + 1)), target=Target(0.7) if n == sizes.listing_main else None,
                    group=group(n == sizes.listing_main),
                    detail=[(lambda r, n=n: r["seconds"] / n * 1e6, "us/entry")],
                    floor_name="getdents64 + one statx per entry") for n in sizes.listing]
    p99 = (lambda r: r["p99_ms"], "ms p99")
    stalls = (lambda r: r["stalled"], "stalled")
    privsep_floor_name = ("a bare privilege-separated login (per connection a root monitor, a pre-login process "
                          "confined and filtered, crypt, wtmp, a login process as the account)")
    crowds = [Figure(f"sess{n}", f"sessions/s, {n} at once", "1/s", rate, sessions(n), fork_floor(n),
                     target=Target(1.5, no_stall=n == max(sizes.clients_main)) if n in sizes.clients_main else None,
                     group=group(n in sizes.clients_main), detail=[p99, stalls],
                     floor_name="bare TCP accept-fork-exit", design_floor=privsep_floor(n),
                     design_floor_name=privsep_floor_name) for n in sizes.clients]
    main = [
        Figure("stor", f"STOR {human(sizes.stor)}, image", "MB/s", mb_per_s, stor,
               lambda: client.run(None, "writefloor", os.path.join(home, "floor-upload.bin"), sizes.stor),
               expect=("bytes", sizes.stor), target=Target(1.0, 0.9),
               floor_name="loopback socket to a file, splice or read/write"),
        Figure("ascii", f"RETR {human(sizes.text)} text, ASCII", "MB/s", mb_per_s,
               lambda s: client.run(s, "retr", "text.txt", "A"), expect=(("bytes", text_wire), ("bare_lf", 0)),
               target=Target(2.0)),
        Figure("sess1", "sessions/s, one client at a time", "1/s", rate, sessions(1), fork_floor(1),
               target=Target(1.5), detail=[p99, stalls], floor_name="bare TCP accept-fork-exit",
               design_floor=privsep_floor(1), design_floor_name=privsep_floor_name),
        Figure("files", f"4 KiB files/s ({sizes.small_files} x EPSV+RETR, one session)", "1/s", rate,
               lambda s: client.run(s, "files", "small", sizes.small_files),
               lambda: client.run(None, "filesfloor", os.path.join(home, "small"), sizes.small_files),
               expect=("bytes", 4096 * sizes.small_files), target=Target(1.5),
               floor_name="the files loop against a bare server: a listener, accept, open, sendfile, close "
                          "and three replies per file"),
        Figure("pss", "PSS of one idle logged-in session (all its processes)", "KiB", lambda r: r["pss"],
               lambda s: memory_of_idle_session(client, s), higher_better=False, target=Target(0.8)),
        Figure("rss", "RSS of one idle logged-in session (shared pages counted whole)", "KiB",
               lambda r: r["kib"], lambda s: memory_of_idle_session(client, s), higher_better=False),
    ]
    return big + lists + crowds + main


def build_tls_figures(sizes, client, home):
    """The same transfers and logins with AUTH TLS, control and data
    connections alike, for the servers that offer it."""
    def stor(s):
        return store_and_remove(client, s, sizes, home)

    def sessions(n):
        return lambda s: client.run(s, "sessions", sizes.session_seconds, n)

    p99 = (lambda r: r["p99_ms"], "ms p99")
    stalls = (lambda r: r["stalled"], "stalled")
    crowd = min(sizes.clients_main)
    return [
        Figure(f"tls-retr{sizes.big}", f"RETR {human(sizes.big)}, image, TLS", "MB/s", mb_per_s,
               lambda s: client.run(s, "retr", retr_name(sizes.big), "I"),
               expect=(("bytes", sizes.big), ("tls", 13)), group="tls"),
        Figure("tls-stor", f"STOR {human(sizes.stor)}, image, TLS", "MB/s", mb_per_s, stor,
               expect=(("bytes", sizes.stor), ("tls", 13)), group="tls"),
        Figure("tls-sess1", "sessions/s with AUTH TLS, one client at a time", "1/s", lambda r: r["rate"],
               sessions(1), group="tls", detail=[p99, stalls]),
        Figure(f"tls-sess{crowd}", f"sessions/s with AUTH TLS, {crowd} at once", "1/s", lambda r: r["rate"],
               sessions(crowd), group="tls", detail=[p99, stalls]),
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


def new_data(figures, servers):
    def slot():
        return {"values": [], "detail": []}
    return {f.key: {"errors": [], "floor": slot(), "design floor": slot(), **{s.name: slot() for s in servers}}
            for f in figures}


def record(data, fig, who, r):
    problem = check(fig, r) if who not in ("floor", "design floor") else r.get("error")
    d = data[fig.key]
    if problem:
        d["errors"].append(f"{who}: {problem}")
        print(f"  {fig.label}: {who}: {problem}", flush=True)
        return
    d[who]["values"].append(fig.value(r))
    if fig.detail:
        d[who]["detail"].append([fn(r) for fn, _ in fig.detail])


def measure(figures, servers, rounds, only, data):
    """Every figure for every server and the floor in each round; the
    order of the servers rotates from round to round so that no server
    always runs first or always right after the floor."""
    for rnd in range(rounds):
        k = rnd % len(servers)
        order = servers[k:] + servers[:k]
        if rnd % 2:
            order.reverse()
        print(f"round {rnd + 1}/{rounds}: " + ", ".join(s.name for s in order), flush=True)
        for fig in figures:
            if only and fig.key not in only:
                continue
            if fig.floor:
                record(data, fig, "floor", fig.floor())
            if fig.design_floor:
                record(data, fig, "design floor", fig.design_floor())
            for s in order:
                if fig.key in s.skips:
                    data[fig.key]["skipped"] = s.skips[fig.key]
                    continue
                record(data, fig, s.name, fig.run(s))
    return data


# ---------------------------------------------------------------- main

def set_network_limits():
    """Many short connections: a wide port range and reuse of TIME_WAIT
    ports, in this private network namespace only."""
    for path, value in (("/proc/sys/net/ipv4/ip_local_port_range", "10000 65000"),
                        ("/proc/sys/net/ipv4/tcp_tw_reuse", "1"),
                        ("/proc/sys/net/core/somaxconn", "4096")):
        try:
            with open(path, "w") as f:
                f.write(value)
        except OSError as e:
            print(f"cannot set {path}: {e}", flush=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def pick_launch(args, conf_dir):
    """Daemon mode when wharfd has it (a resident listener that forks, as
    the peers' daemons do); else every server under the benchmark's C
    launcher (fork and exec per connection)."""
    if args.launch != "auto":
        return args.launch
    w = peers.make_servers(args, conf_dir, "daemon")[0]
    try:
        w.start()
        w.stop()
        return "daemon"
    except Exception as e:  # noqa: BLE001 - any failure means: no daemon mode yet
        print(f"wharfd daemon mode unavailable ({e}); every server runs under the C launcher", flush=True)
        try:
            w.stop()
        except Exception:  # noqa: BLE001
            pass
        return "inetd"


def start_all(servers):
    started = []
    try:
        for s in servers:
            s.start()
            started.append(s)
    except Exception:
        for s in started:
            s.stop()
        raise


def run(args):
    top = args.fixture
    home = os.path.join(top, "home", USER)
    conf_dir = os.path.join(top, "servers")
    os.makedirs(conf_dir, exist_ok=True)
    sizes = Sizes(args.smoke)
    set_network_limits()
    os.makedirs("/run/vsftpd/empty", mode=0o755, exist_ok=True)
    make_files(home, sizes)
    launch = pick_launch(args, conf_dir)
    servers = peers.make_servers(args, conf_dir, launch)
    start_all(servers)
    if args.exec:
        # A shell among the running servers, for profiling and debugging.
        env = dict(os.environ, FTPBENCH=os.path.abspath(args.client), BENCH_HOME=home)
        for s in servers:
            tag = s.name.upper().replace("-", "")
            env[f"{tag}_PORT"], env[f"{tag}_LISTENER"] = str(s.port), str(s.listener_pid)
        try:
            return subprocess.run(["sh", "-c", args.exec], env=env).returncode
        finally:
            for s in servers:
                s.stop()
    client = Client(os.path.abspath(args.client))
    figures = build_figures(sizes, client, home)
    only = set(args.only.split(",")) if args.only else None
    data = new_data(figures, servers)
    try:
        measure(figures, servers, args.rounds, only, data)
    finally:
        for s in servers:
            s.stop()
    tls = measure_tls(args, sizes, home, conf_dir, launch, only) if args.tls_cert else None
    if only:
        figures = [f for f in figures if f.key in only]
    names = [s.name for s in servers]
    text = report.tables(figures, data, names, args.rounds, launch, args.command, load_note(), tls)
    print()
    print(text, flush=True)
    if args.results:
        with open(args.results, "w") as f:
            f.write(text + "\n")
    if args.raw:
        with open(args.raw, "w") as f:
            json.dump(data, f, indent=1)
    failures = sum(len(data[f.key]["errors"]) for f in figures)
    runs = sum(len(data[f.key][n]["values"]) for f in figures for n in names + ["floor", "design floor"])
    if tls:
        tls_figures, tls_data, tls_names, _ = tls
        failures += sum(len(tls_data[f.key]["errors"]) for f in tls_figures)
        runs += sum(len(tls_data[f.key][n]["values"]) for f in tls_figures for n in tls_names)
    if args.smoke:
        runs += failures
        print(f"smoke: {runs - failures} passed, {failures} failed")
    return 1 if failures and args.strict else 0


def measure_tls(args, sizes, home, conf_dir, launch, only):
    """The TLS figures, once the plain servers have stopped: the same
    servers on the same ports, now offering AUTH TLS with one certificate."""
    servers = peers.make_servers(args, conf_dir, launch, tls=(args.tls_cert, args.tls_key))
    figures = build_tls_figures(sizes, Client(os.path.abspath(args.client), tls=True), home)
    if only:
        figures = [f for f in figures if f.key in only]
    names = [s.name for s in servers]
    note = "" if "wharfd" in names else "wharfd takes no --tls-cert yet"
    data = new_data(figures, servers)
    if figures:
        start_all(servers)
        try:
            measure(figures, servers, args.rounds, None, data)
        finally:
            for s in servers:
                s.stop()
    return figures, data, names, note


def load_note():
    """How busy the machine was while the figures were taken."""
    try:
        with open("/proc/loadavg") as f:
            one, five, fifteen = f.read().split()[:3]
        return f"load average at the end {one} / {five} / {fifteen} (1 / 5 / 15 min) on {os.cpu_count()} CPUs"
    except OSError:
        return ""


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="what", required=True)
    pp = sub.add_parser("prepare")
    pp.add_argument("fixture")
    pr = sub.add_parser("run")
    pr.add_argument("fixture")
    pr.add_argument("--wharfd", required=True)
    pr.add_argument("--vsftpd", required=True)
    pr.add_argument("--pureftpd", required=True)
    pr.add_argument("--proftpd", required=True)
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
    pr.add_argument("--tls-cert", help="certificate (PEM) for the TLS figures; none: no TLS figures")
    pr.add_argument("--tls-key", help="its private key (PEM)")
    pr.add_argument("--exec", help="run this shell command among the started servers instead of measuring")
    args = p.parse_args()
    if args.what == "prepare":
        prepare(args.fixture)
        return 0
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
