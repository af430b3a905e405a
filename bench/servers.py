"""The servers under test: wharfd and its peers from Debian (vsftpd,
pure-ftpd, proftpd), how each is configured and started, and which
processes serve a session.

Every peer is configured only through its own configuration file or
command line, as it runs fastest while doing the same work as wharfd:
local logins of the same account against the same SHA-512 hash, writes
and ASCII conversion on, no transfer log, no syslog, no reverse lookups,
no login delay, room for 256 clients at once and none confined to a
changed root. Each runs as its usual resident daemon that forks per
connection; with --launch inetd every server runs under the benchmark's C
launcher instead (fork and exec per connection).
"""
import os
import socket
import subprocess
import time

import fixture  # noqa: E402  (tests/system, put on the path by bench.py)

# Where each server listens: (daemon port, port under the launcher).
PORTS = {
    "wharfd": (21, 2121),      # daemon mode listens on the ftp service's port
    "vsftpd": (2100, 2101),
    "pure-ftpd": (2102, 2103),
    "proftpd": (2104, 2105),
}
PEERS = ("vsftpd", "pure-ftpd", "proftpd")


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


def socket_inodes(pid):
    """The inodes of the sockets PID has open."""
    found = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                found.add(int(target[8:-1]))
    except OSError:
        pass
    return found


def tcp_connections():
    """(local port, remote port, inode) of every TCP socket, both families."""
    rows = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, remote, inode = fields[1], fields[2], int(fields[9])
                    rows.append((int(local.rsplit(":", 1)[1], 16), int(remote.rsplit(":", 1)[1], 16), inode))
        except OSError:
            pass
    return rows


def session_serving(listener_pid, client_pid):
    """The processes that serve the connection of CLIENT_PID: the subtree of
    the listener's child that holds the server's end of it. Anything else the
    listener keeps (a session forked ahead of the next client) is left out."""
    connections = tcp_connections()
    client_ports = {local for local, _, inode in connections if inode in socket_inodes(client_pid)}
    server_ends = {inode for _, remote, inode in connections if remote in client_ports}
    parents = {}
    for pid in children_of(listener_pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                parents[pid] = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
    for pid in parents:
        if socket_inodes(pid) & server_ends:
            root = pid
            while parents.get(root, listener_pid) != listener_pid:
                root = parents[root]
            return [root] + children_of(root)
    return []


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


def alive(pid):
    """True until the process has exited (a zombie has closed its sockets)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Server:
    """One server under test: how it is started and where it listens. The
    listener's own process is never counted in a figure."""

    def __init__(self, name, port, argv, pid_file=None, log=None, skips=None):
        self.name, self.port, self.argv, self.pid_file = name, port, argv, pid_file
        self.log = log
        # Figures this server cannot take part in: key -> why.
        self.skips = skips or {}
        self.process = None
        self.listener_pid = None

    def start(self):
        out = open(self.log, "ab") if self.log else subprocess.DEVNULL
        try:
            self.process = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        finally:
            if self.log:
                out.close()
        if self.pid_file:
            # A daemon detaches: its listener's pid is in the pid file.
            self.process.wait(timeout=10)
        if not wait_for_greeting(self.port):
            raise RuntimeError(f"{self.name} does not greet on port {self.port}: {' '.join(self.argv)}"
                               + (f" (see {self.log})" if self.log else ""))
        if self.pid_file:
            with open(self.pid_file) as f:
                self.listener_pid = int(f.read().strip())
        else:
            self.listener_pid = self.process.pid

    def sessions(self):
        return children_of(self.listener_pid)

    def stop(self):
        pids = [self.listener_pid] + self.sessions() if self.listener_pid else []
        for pid in pids:
            try:
                os.kill(pid, 15)
            except OSError:
                pass
        if self.process and self.process.poll() is None:
            self.process.wait(timeout=10)
        # A detached daemon is no child of ours: wait until it has gone, so
        # that its port is free for the next server started on it.
        deadline = time.time() + 10
        while any(alive(pid) for pid in pids) and time.time() < deadline:
            time.sleep(0.02)


# ---------------------------------------------------------------- vsftpd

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


def vsftpd_tls(tls):
    if not tls:
        return "ssl_enable=NO\n"
    # TLS offered, not forced; the data connection need not resume the
    # control connection's TLS session (the benchmark's client does not).
    return (f"ssl_enable=YES\nrsa_cert_file={tls[0]}\nrsa_private_key_file={tls[1]}\n"
            "force_local_logins_ssl=NO\nforce_local_data_ssl=NO\nrequire_ssl_reuse=NO\n"
            "ssl_tlsv1=NO\nssl_sslv2=NO\nssl_sslv3=NO\nssl_ciphers=HIGH\n")


def vsftpd(binary, conf_dir, launch, port, tls=None):
    if launch == "daemon":
        conf = VSFTPD_COMMON + vsftpd_tls(tls) + (f"listen=YES\nlisten_ipv6=NO\nbackground=NO\n"
                                                  f"listen_address=127.0.0.1\nlisten_port={port}\n")
        argv = [binary]
    else:
        conf = VSFTPD_COMMON + vsftpd_tls(tls) + "listen=NO\nlisten_ipv6=NO\n"
        argv = []
    path = os.path.join(conf_dir, f"vsftpd-{port}.conf")
    fixture.write(path, conf)
    return argv + [path] if argv else [binary, path]


# ---------------------------------------------------------------- pure-ftpd

def pureftpd(binary, launch, port, pid_file, tls=None):
    # -l unix: crypt over the shadow file, as wharfd checks it; -E: no
    # anonymous logins; -H: no reverse lookups; -f none: no syslog; -c/-C:
    # room for 256 clients; -u 1: the benchmark account is an ordinary one;
    # -L: listings as long as the longest one measured.
    argv = [binary, "-l", "unix", "-E", "-H", "-f", "none", "-c", "5000", "-C", "5000", "-u", "1",
            "-L", "2000000:8", "-4"]
    if tls:
        # -Y 1: TLS offered, not forced; the same certificate and key.
        argv += ["-Y", "1", "-2", f"{tls[0]},{tls[1]}", "-J", "HIGH"]
    else:
        argv += ["-Y", "0"]
    if launch == "daemon":
        argv += ["-S", f"127.0.0.1,{port}", "-B", "-g", pid_file]
    return argv


# Whatever -L says, pure-ftpd ends a listing of a million entries after
# about 20,500 lines (200,000 entries come whole).
PUREFTPD_SKIPS = {"list1000000": "pure-ftpd cuts a listing of a million entries short (about 20,500 lines)"}


# ---------------------------------------------------------------- proftpd

def proftpd_conf(launch, port, pid_file, module_dir, tls=None):
    conf = f"""\
ServerType {'standalone' if launch == 'daemon' else 'inetd'}
ServerName "bench"
Port {port}
DefaultAddress 127.0.0.1
SocketBindTight on
UseIPv6 off
User nobody
Group nogroup
PidFile {pid_file}
ScoreboardFile {pid_file}.scoreboard
# Room for the 256-client figure (the default is 30).
MaxInstances 5000
UseReverseDNS off
# mod_delay pads every login to hide timing; off, as no other server has it.
DelayEngine off
WtmpLog off
TransferLog none
SystemLog none
# Crypt over the shadow file, as wharfd checks it.
AuthPAM off
AuthOrder mod_auth_unix.c
RequireValidShell off
Umask 022
AllowOverwrite on
UseSendfile on
"""
    if tls:
        conf += f"""\
ModulePath {module_dir}
LoadModule mod_tls.c
TLSEngine on
TLSRSACertificateFile {tls[0]}
TLSRSACertificateKeyFile {tls[1]}
TLSProtocol TLSv1.2 TLSv1.3
TLSCipherSuite HIGH
TLSRequired off
# The data connection need not resume the control connection's TLS session.
TLSOptions NoSessionReuseRequired
TLSLog none
"""
    return conf


def proftpd(binary, conf_dir, launch, port, pid_file, tls=None):
    module_dir = os.path.join(os.path.dirname(os.path.dirname(binary)), "lib", "proftpd")
    path = os.path.join(conf_dir, f"proftpd-{port}.conf")
    fixture.write(path, proftpd_conf(launch, port, pid_file, module_dir, tls))
    return [binary, "-c", path]


# ---------------------------------------------------------------- all

def make_servers(args, conf_dir, launch, tls=None):
    """wharfd first, then the peers. With tls=(cert, key) the servers
    offer AUTH TLS (on the same ports: they run after the plain ones have
    stopped); wharfd only when it has FTPS."""
    daemon = launch == "daemon"
    launcher = os.path.abspath(args.launcher)
    servers = []
    for name, binary in (("wharfd", args.wharfd), ("vsftpd", args.vsftpd),
                         ("pure-ftpd", args.pureftpd), ("proftpd", args.proftpd)):
        if not binary:
            continue
        binary = os.path.abspath(binary)
        port = PORTS[name][0 if daemon else 1]
        pid_file = f"/run/{name}-bench-{port}.pid"
        log = os.path.join(conf_dir, f"{name}-{port}.log")
        if name == "wharfd":
            if tls and not wharfd_has_tls(binary):
                continue
            extra = [f"--tls-cert={tls[0]}", f"--tls-key={tls[1]}"] if tls else []
            if daemon:
                servers.append(Server(name, port, [binary, "-D", f"--pidfile={pid_file}", *extra], pid_file, log))
            else:
                servers.append(Server(name, port, [launcher, "127.0.0.1", str(port), binary, *extra], log=log))
        elif name == "vsftpd":
            argv = vsftpd(binary, conf_dir, launch, port, tls)
            servers.append(Server(name, port, argv if daemon else [launcher, "127.0.0.1", str(port), *argv],
                                  log=log))
        elif name == "pure-ftpd":
            argv = pureftpd(binary, launch, port, pid_file, tls)
            servers.append(Server(name, port, argv, pid_file, log, PUREFTPD_SKIPS) if daemon else
                           Server(name, port, [launcher, "127.0.0.1", str(port), *argv], log=log,
                                  skips=PUREFTPD_SKIPS))
        else:
            argv = proftpd(binary, conf_dir, launch, port, pid_file, tls)
            servers.append(Server(name, port, argv, pid_file, log) if daemon else
                           Server(name, port, [launcher, "127.0.0.1", str(port), *argv], log=log))
    return servers


def wharfd_has_tls(binary):
    """FTPS is being added to wharfd; its figures appear once the binary
    takes a certificate."""
    try:
        out = subprocess.run([binary, "--help"], capture_output=True, text=True, timeout=10).stdout
    except (OSError, subprocess.TimeoutExpired):
        return False
    return "--tls-cert" in out
