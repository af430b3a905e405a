"""The client's name: a reverse lookup whose name counts only when the
name's own records lead back to the client's address, done by a process
without root. The name (or the address) is what the log line, the wtmp
record and STAT show; the log line carries the address beside a name.

Each test runs in a network namespace of its own with a name server of
ours on 127.0.0.1:53 (the fixture's nsswitch asks /etc/hosts first, then
DNS), so the reverse zone is the test's to choose, as it is a client's.
"""
import ipaddress
import socket
import struct
import threading
import time

import pytest

from test_daemon import connect, daemons, in_network_namespace, wait_listening  # noqa: F401
from test_privsep import NOBODY
from test_wtmp import records_since, wtmp_mark  # noqa: F401

A, PTR, AAAA = 1, 12, 28
QUICK_RESOLVER = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"
# Longer than the monitor's limit of 10 seconds, and every try unanswered.
HANGING_RESOLVER = "nameserver 127.0.0.1\noptions timeout:30 attempts:3\n"


def wire_name(name):
    return b"".join(bytes([len(label)]) + label.encode() for label in name.split(".") if label) + b"\0"


def reverse(address, name):
    return {ipaddress.ip_address(address).reverse_pointer: [(PTR, wire_name(name))]}


def forward(name, *addresses):
    ips = [ipaddress.ip_address(a) for a in addresses]
    return {name: [(A if ip.version == 4 else AAAA, ip.packed) for ip in ips]}


class NameServer:
    """Answers UDP queries on 127.0.0.1:53 from `zone` ({name: [(type,
    rdata)]}): a name it lacks is NXDOMAIN, a type it lacks an empty answer.
    A silent one answers nothing. Every query is kept in `queries`."""

    def __init__(self, zone, silent=False):
        self.zone = {name.lower(): records for name, records in zone.items()}
        self.silent = silent
        self.queries = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        self.sock.settimeout(0.1)
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                query, peer = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            labels, at = [], 12
            while query[at]:
                labels.append(query[at + 1:at + 1 + query[at]].decode().lower())
                at += 1 + query[at]
            name, (qtype,) = ".".join(labels), struct.unpack_from(">H", query, at + 1)
            self.queries.append((name, qtype))
            if not self.silent:
                self.sock.sendto(self._answer(query[:at + 5], name, qtype), peer)

    def _answer(self, question, name, qtype):
        records = [rdata for kind, rdata in self.zone.get(name, []) if kind == qtype]
        rcode = 0 if name in self.zone else 3
        header = question[:2] + struct.pack(">HHHHH", 0x8180 | rcode, 1, len(records), 0, 0)
        answers = b"".join(b"\xc0\x0c" + struct.pack(">HHIH", qtype, 1, 60, len(r)) + r for r in records)
        return header + question[12:] + answers

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.running = False
        self.thread.join()
        self.sock.close()


def connected_to(control):
    """The host STAT names in its "Connected to" line."""
    reply = control.command("STAT")
    assert reply.code == 211, reply
    [line] = [text for text in reply.lines if text.startswith("     Connected to ")]
    return line.split()[2]


def connection_line(syslog, pid):
    return syslog.wait_for(r"^connection from ", mark=syslog.start, pid=pid).message


@pytest.fixture
def resolver(etc_file):
    """resolver(hosts, mode=0o644, conf=QUICK_RESOLVER): this test's
    /etc/hosts and /etc/resolv.conf."""
    hosts_first = [line.split()[1] for line in open("/etc/nsswitch.conf") if line.startswith("hosts:")]
    assert hosts_first == ["files"], hosts_first

    def use(hosts, mode=0o644, conf=QUICK_RESOLVER):
        etc_file("hosts", hosts, mode)
        etc_file("resolv.conf", conf)
    return use


# The client's address is ADDR; the name server also names it, differently,
# where /etc/hosts does, so a name from the files shows that they are asked first.
CASES = {
    "hosts file, forward record matches": (
        "{addr} trusted.example\n", 0o644,
        lambda addr: reverse(addr, "dns.example") | forward("dns.example", addr), "trusted.example"),
    "dns, forward record matches": (
        "", 0o644, lambda addr: reverse(addr, "trusted.example") | forward("trusted.example", addr),
        "trusted.example"),
    "dns, forward record points elsewhere": (
        "", 0o644,
        lambda addr: reverse(addr, "bank.example") | forward("bank.example", "192.0.2.7", "2001:db8::7"), None),
    "dns, forward record missing": ("", 0o644, lambda addr: reverse(addr, "orphan.example"), None),
    "no reverse name": ("", 0o644, lambda addr: {}, None),
    # Found and leading back, but not a plain host name: the monitor refuses it.
    "hosts file, name with other characters": ("{addr} bad!name\n", 0o644, lambda addr: {}, None),
    # Only root could read this file: the name shows if root looked it up.
    "hosts file readable by root only": ("{addr} trusted.example\n", 0o600, lambda addr: {}, None),
}


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
@pytest.mark.parametrize("case", CASES)
def test_the_client_is_named_only_by_a_name_that_leads_back(case, host, wharfd, resolver, syslog, wtmp_mark):
    hosts, mode, zone, name = CASES[case]
    resolver(hosts.format(addr=host), mode)

    def body():
        with NameServer(zone(host)):
            c = wharfd("-l", host=host).connect()
            shown_in_stat = connected_to(c)
            c.login("carol")
            assert c.command("QUIT").code == 221
            c.wait_exit()
            return c.child.pid, shown_in_stat

    monitor, shown_in_stat = in_network_namespace(body)
    shown = name or host
    assert connection_line(syslog, monitor) == (f"connection from {name} [{host}]" if name
                                                else f"connection from {host}")
    assert shown_in_stat == shown
    assert [r["host"] for r in records_since(wtmp_mark)] == [shown, ""]


@pytest.mark.parametrize("zone_of,name", [
    (lambda: reverse("127.0.0.1", "trusted.example") | forward("trusted.example", "127.0.0.1"), "trusted.example"),
    (lambda: reverse("127.0.0.1", "bank.example") | forward("bank.example", "192.0.2.7"), None),
], ids=["A record matches", "A record elsewhere"])
def test_an_ipv4_client_of_a_dual_stack_socket_is_checked_against_the_a_record(
        zone_of, name, daemons, resolver, tmp_path, syslog):
    resolver("")
    mapped = "::ffff:127.0.0.1"

    def body():
        with NameServer(zone_of()):
            daemons("-l", pid_file=str(tmp_path / "wharfd.pid")).find_listener()
            wait_listening()
            control = connect("127.0.0.1")
            assert control.greeting.code == 220
            shown = connected_to(control)
            assert control.command("QUIT").code == 221
            return shown

    assert in_network_namespace(body) == (name or mapped)
    assert syslog.wait_for(r"^connection from ", mark=syslog.start).message == (
        f"connection from {name} [{mapped}]" if name else f"connection from {mapped}")


def resolver_socket_owners(pid):
    """The owners (uids) of PID's network namespace's UDP sockets that talk
    to port 53."""
    owners = []
    for table in ("udp", "udp6"):
        for line in open(f"/proc/{pid}/net/{table}").readlines()[1:]:
            fields = line.split()
            if fields[2].endswith(":0035"):
                owners.append(int(fields[7]))
    return owners


@pytest.mark.slow
def test_a_hanging_resolver_runs_unprivileged_and_holds_the_session_ten_seconds_at_most(
        wharfd, resolver, syslog):
    # The local host name is in the file: the monitor's own lookup of it
    # (for the greeting) is not what this test waits for.
    resolver(f"127.0.1.1 {socket.gethostname()}\n", conf=HANGING_RESOLVER)

    def body():
        with NameServer({}, silent=True) as dns:
            server = wharfd("-l")
            started = time.monotonic()
            c = server.connect(greeting=False)
            deadline = time.monotonic() + 5
            while not dns.queries and time.monotonic() < deadline:
                time.sleep(0.02)
            assert dns.queries, "no query reached the name server"
            owners = resolver_socket_owners(c.child.pid)
            c.sock.settimeout(20)
            greeting = c.reply()
            waited = time.monotonic() - started
            left_over = resolver_socket_owners(c.child.pid)
            c.sock.settimeout(10)
            c.login("carol")
            return c.child.pid, owners, greeting, waited, left_over

    monitor, owners, greeting, waited, left_over = in_network_namespace(body)
    assert owners and set(owners) == {NOBODY}, owners
    assert greeting.code == 220 and 9 <= waited < 14, (greeting, waited)
    assert left_over == []                      # the lookup process is gone, killed
    assert connection_line(syslog, monitor) == "connection from 127.0.0.1"
    syslog.wait_for(r"^peer name lookup: no answer in 10 seconds$", mark=syslog.start, pid=monitor)
