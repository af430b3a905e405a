#!/usr/bin/python3
"""A soak run against the daemon: CLIENTS concurrent sessions for MINUTES,
each a loop of logins (carol and anonymous), downloads checked by hash,
uploads checked on disk, listings, aborted downloads and clients that
vanish (a reset with or without a transfer in flight), against `wharfd -D`
with session limits set. Every minute it samples the listener's resident
memory and descriptors and counts the session processes; at the end it
prints the samples and the counts of each operation and of every error.

Run inside the namespaces bench/soak.sh makes (private mount, network and
pid namespaces over the fixture's /etc).

usage: soak.py FIXTURE WHARFD [--minutes N] [--clients N]
Exits 1 when any operation failed or a resource grew.
"""
import argparse
import collections
import ftplib
import hashlib
import io
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time

PASSWORD = "s3cret"
HOST = "127.0.0.1"
TIMEOUT = 30


def descendants(pid):
    """Every process below PID (found through PPid: this kernel has no
    children lists)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/status") as f:
                for line in f:
                    if line.startswith("PPid:"):
                        parents[int(entry)] = int(line.split()[1])
                        break
        except OSError:
            pass
    found, frontier = [], [pid]
    while frontier:
        parent = frontier.pop()
        children = [p for p, pp in parents.items() if pp == parent]
        found += children
        frontier += children
    return found


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class Soak:
    def __init__(self, home, files):
        self.home = home
        self.files = files                 # name -> sha256 of the served files
        self.counts = collections.Counter()
        self.errors = collections.Counter()
        self.lock = threading.Lock()
        self.stop = threading.Event()

    def count(self, what):
        with self.lock:
            self.counts[what] += 1

    def error(self, what):
        with self.lock:
            self.errors[what] += 1

    def login(self, rng):
        ftp = ftplib.FTP(timeout=TIMEOUT)
        ftp.connect(HOST, 21)
        if rng.random() < 0.25:
            ftp.login("anonymous", "soak@")
            return ftp, False
        ftp.login("carol", PASSWORD)
        return ftp, True

    def download(self, ftp, name):
        digest = hashlib.sha256()
        ftp.retrbinary(f"RETR {name}", digest.update)
        if digest.hexdigest() != self.files[name]:
            self.error("download hash")

    def upload(self, ftp, worker, rng):
        data = rng.randbytes(rng.choice([0, 1, 4096, 300_000, 2_000_000]))
        name = f"up-{worker}-{rng.randrange(4)}"
        ftp.storbinary(f"STOR {name}", io.BytesIO(data))
        with open(os.path.join(self.home, name), "rb") as f:
            if f.read() != data:
                self.error("upload content")

    def listing(self, ftp, rng):
        if rng.random() < 0.5:
            lines = []
            ftp.retrlines("LIST", lines.append)
            if not any(line.endswith(" big") for line in lines):
                self.error("listing content")
        elif not set(self.files) <= set(ftp.nlst()):
            self.error("name list content")

    def abort(self, ftp):
        conn = ftp.transfercmd("RETR big")
        conn.recv(65536)
        # ABOR with urgent data: 426 for the transfer, then 226 for the ABOR
        # (or 226 alone when the transfer had just ended).
        if ftp.abort().startswith("426"):
            ftp.voidresp()
        conn.close()
        ftp.voidcmd("NOOP")

    def vanish(self, ftp, rng, carol):
        """Gone without QUIT: a reset, sometimes with a download running."""
        if carol and rng.random() < 0.5:
            conn = ftp.transfercmd("RETR big")
            conn.recv(4096)
            reset(conn)
        reset(ftp.sock)

    def session(self, worker, rng):
        ftp, carol = self.login(rng)
        self.count("login")
        for _ in range(rng.randrange(1, 8)):
            action = rng.choice(["download", "upload", "listing", "abort", "vanish"] if carol else
                                ["download-anon", "listing-anon", "vanish"])
            if action == "download":
                self.download(ftp, rng.choice(list(self.files)))
            elif action == "upload":
                self.upload(ftp, worker, rng)
            elif action == "listing":
                self.listing(ftp, rng)
            elif action == "abort":
                self.abort(ftp)
            elif action == "download-anon":
                got = bytearray()
                ftp.retrbinary("RETR pub/hello.txt", got.extend)
                if got != b"Hello from the anonymous area\n":
                    self.error("anonymous download")
            elif action == "listing-anon":
                if "pub" not in ftp.nlst():
                    self.error("anonymous listing")
            elif action == "vanish":
                self.vanish(ftp, rng, carol)
                self.count(action)
                return
            self.count(action)
        ftp.quit()
        self.count("quit")

    def worker(self, worker):
        rng = random.Random(worker)
        while not self.stop.is_set():
            try:
                self.session(worker, rng)
            except ftplib.error_temp as refused:
                # A client that vanished may still hold its slot for a moment
                # while the next session of the same worker arrives: the
                # limit at work, counted apart from the errors.
                if str(refused).startswith("421 Too many sessions"):
                    self.count("refused by the session limit")
                else:
                    self.error(f"error_temp: {str(refused)[:60]}")
            except (OSError, EOFError, ftplib.Error) as failure:
                self.error(f"{type(failure).__name__}: {str(failure)[:60]}")


def make_files(home):
    files = {}
    rng = random.Random(0)
    for name, size in [("empty", 0), ("small", 1000), ("mid", 250_000), ("big", 8 * 1024 * 1024)]:
        data = rng.randbytes(size)
        with open(os.path.join(home, name), "wb") as f:
            f.write(data)
        os.chown(os.path.join(home, name), 2004, 2004)
        files[name] = hashlib.sha256(data).hexdigest()
    return files


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("fixture")
    parser.add_argument("wharfd")
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--clients", type=int, default=50)
    args = parser.parse_args()
    home = os.path.join(args.fixture, "home", "carol")
    soak = Soak(home, make_files(home))
    pid_file = os.path.join(args.fixture, "run", "wharfd.pid")
    limit = args.clients + 10
    subprocess.run([args.wharfd, "-D", f"--pidfile={pid_file}", "-t", "60", f"--max-sessions={limit}",
                    f"--max-per-address={limit}"], check=True)
    listener = int(open(pid_file).read())
    samples = []

    def sample(minute):
        samples.append((minute, rss_kib(listener), len(os.listdir(f"/proc/{listener}/fd")),
                        len(descendants(listener)), sum(soak.counts.values()), sum(soak.errors.values())))

    sample(0)
    workers = [threading.Thread(target=soak.worker, args=(i,), daemon=True) for i in range(args.clients)]
    for w in workers:
        w.start()
    started = time.time()
    minute = 0
    while time.time() - started < args.minutes * 60:
        time.sleep(min(60, args.minutes * 60 - (time.time() - started)))
        minute += 1
        sample(minute)
    soak.stop.set()
    for w in workers:
        w.join(TIMEOUT * 3)
    # Once every client is gone, so are their sessions: what is left is
    # what the idle listener had at the start (a session forked ahead).
    deadline = time.time() + 30
    while len(descendants(listener)) > samples[0][3] and time.time() < deadline:
        time.sleep(0.2)
    sample("end")
    os.kill(listener, 15)

    print(f"soak: {args.clients} clients for {args.minutes:g} minutes against {args.wharfd}")
    print("| minute | listener RSS (KiB) | listener descriptors | session processes | operations | errors |")
    print("|---|---:|---:|---:|---:|---:|")
    for row in samples:
        print("| " + " | ".join(f"{v:,}" if isinstance(v, int) else str(v) for v in row) + " |")
    print("operations: " + ", ".join(f"{k} {v:,}" for k, v in sorted(soak.counts.items())))
    print("errors: " + (", ".join(f"{k} {v}" for k, v in sorted(soak.errors.items())) or "none"))
    grew = (samples[-1][2] != samples[0][2] or samples[-1][3] != samples[0][3]
            or samples[-1][1] > samples[1][1] + 1024)
    sys.exit(1 if soak.errors or grew else 0)


if __name__ == "__main__":
    main()
