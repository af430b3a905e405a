"""wharfd started by the super-servers Debian ships, configured from the
example files as the build writes them for its prefix (deploy/ templates):
systemd's socket activation (wharfd.socket with wharfd@.service, run here by
systemd-socket-activate --inetd), xinetd (xinetd.wharfd in a private
xinetd.conf) and the daemon's own service (wharfd-daemon.service's command
with a notification socket, as systemd runs Type=notify). Each runs in a
network namespace of its own, on the ftp port itself, and serves a login and
a transfer over IPv4 and IPv6. The other deployment files (inetd.conf,
pam.ftp) are checked against the same facts: where the server is installed,
its arguments, the port, the session limits, the modules PAM would load.
"""
import ftplib
import glob
import io
import os
import re
import shlex
import signal
import socket
import subprocess
import time

import pytest

from conftest import BUILD, PASSWORD, TIMEOUT, WHARFD
from interop_support import NetworkNamespace
from transfer_support import wait_until, work_area

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEPLOY = os.path.join(BUILD, "deploy")
PAYLOAD = bytes(range(256)) * 512 + b"end\r\n"

# The attributes xinetd.conf(5) documents for a service entry.
XINETD_ATTRIBUTES = {
    "id", "type", "flags", "socket_type", "protocol", "wait", "user", "group", "instances", "nice", "server",
    "server_args", "libwrap", "only_from", "no_access", "access_times", "log_type", "log_on_success",
    "log_on_failure", "rpc_version", "rpc_number", "env", "passenv", "port", "redirect", "bind", "interface",
    "banner", "banner_success", "banner_fail", "per_source", "cps", "max_load", "groups", "mdns", "umask",
    "enabled", "disable", "include", "includedir", "rlimit_as", "rlimit_cpu", "rlimit_data", "rlimit_rss",
    "rlimit_stack", "deny_time", "v6only",
}


# ---------------------------------------------------------------- the deployment files

def unit_file(name):
    """A systemd unit as {section: {key: value}}."""
    sections, current = {}, None
    for line in open(os.path.join(DEPLOY, name)):
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            current = sections.setdefault(line.strip("[]"), {})
        else:
            key, _, value = line.partition("=")
            current[key.strip()] = value.strip()
    return sections


def xinetd_services(text):
    """The service entries of an xinetd file: {name: [(key, operator, value)]}."""
    services = {}
    for name, body in re.findall(r"^service\s+(\S+)\s*\{(.*?)^\}", text, re.M | re.S):
        entries = []
        for line in body.splitlines():
            line = line.split("#", 1)[0].strip()
            if line:
                m = re.match(r"^(\w+)\s*([+-]?=)\s*(.*)$", line)
                assert m, f"not an xinetd attribute line: {line!r}"
                entries.append(m.groups())
        services[name] = entries
    return services


def inetd_lines():
    lines = []
    for line in open(os.path.join(DEPLOY, "inetd.conf")):
        if line.strip() and not line.lstrip().startswith("#"):
            lines.append(line.split())
    return lines


def installed_server():
    """Where `cmake --install` puts the server for this build's prefix."""
    cache = open(os.path.join(BUILD, "CMakeCache.txt")).read()
    prefix = re.search(r"^CMAKE_INSTALL_PREFIX:PATH=(.*)$", cache, re.M).group(1)
    sbin = re.search(r"^CMAKE_INSTALL_SBINDIR:PATH=(.*)$", cache, re.M)
    return os.path.join(prefix, sbin.group(1) if sbin else "sbin", "wharfd")


def service_command(unit="wharfd@.service"):
    """ExecStart of a service, without systemd's "-" prefix."""
    command = shlex.split(unit_file(unit)["Service"]["ExecStart"])
    command[0] = command[0].lstrip("-@+!:")
    return command


def option_value(command, name):
    [value] = [word.split("=", 1)[1] for word in command if word.startswith(f"--{name}=")]
    return value


def test_deployment_files_agree_on_server_arguments_and_port():
    path = installed_server()
    command = service_command()
    assert command[0] == path
    arguments = command[1:]

    socket_unit = unit_file("wharfd.socket")["Socket"]
    service = unit_file("wharfd@.service")["Service"]
    # Accept=yes starts one instance of the template <socket name>@.service per connection.
    assert socket_unit["Accept"] == "yes"
    assert int(socket_unit["ListenStream"]) == socket.getservbyname("ftp", "tcp")
    assert (service["StandardInput"], service["StandardOutput"]) == ("socket", "socket")
    assert service.get("User", "root") == "root"

    lines = inetd_lines()
    assert {line[2] for line in lines} == {"tcp", "tcp6"}
    for name, socket_type, protocol, wait, user, server, *argv in lines:
        assert socket.getservbyname(name, "tcp") == 21
        assert (socket_type, wait, user, server) == ("stream", "nowait", "root", path)
        assert argv == ["wharfd", *arguments]

    services = xinetd_services(open(os.path.join(DEPLOY, "xinetd.wharfd")).read())
    assert list(services) == ["ftp"]
    entries = services["ftp"]
    assert {key for key, _, _ in entries} <= XINETD_ATTRIBUTES
    values = {key: value for key, _, value in entries}
    assert (values["socket_type"], values["protocol"], values["wait"], values["user"]) == \
        ("stream", "tcp", "no", "root")
    assert values["server"] == path
    assert values["server_args"].split() == arguments
    assert values.get("disable", "no") == "no"

    # The daemon's service: the same server, in the foreground for Type=notify.
    daemon_unit = unit_file("wharfd-daemon.service")
    daemon_command = service_command("wharfd-daemon.service")
    assert daemon_command[0] == path and "--foreground" in daemon_command
    assert daemon_unit["Service"]["Type"] == "notify"
    assert daemon_unit["Unit"]["Conflicts"] == "wharfd.socket"
    assert unit_file("wharfd.socket")["Unit"]["Conflicts"] == "wharfd-daemon.service"
    # One figure for the session limits, whichever way the server is started.
    limits = {
        "xinetd": (values["instances"], values["per_source"]),
        "socket": (socket_unit["MaxConnections"], socket_unit["MaxConnectionsPerSource"]),
        "daemon": (option_value(daemon_command, "max-sessions"), option_value(daemon_command, "max-per-address")),
    }
    assert len(set(limits.values())) == 1, limits


def test_pam_file_names_modules_that_exist_and_logs_in(wharfd, etc_file):
    text = open(os.path.join(DEPLOY, "pam.ftp")).read()
    included = []
    for line in text.splitlines():
        if line.startswith("@include"):
            # The site's own stacks (LDAP, faillock, ...) come in through Debian's common files.
            included.append(line.split()[1])
            assert os.path.exists(f"/etc/pam.d/{line.split()[1]}"), line
        elif line.strip() and not line.startswith("#"):
            kind, control, module, *_ = line.split()
            assert kind in ("auth", "account", "session", "password"), line
            assert control in ("required", "requisite", "sufficient", "optional"), line
            assert glob.glob(f"/lib/*/security/{module}") or glob.glob(f"/usr/lib/*/security/{module}"), line
    # Installed as /etc/pam.d/ftp it must let the accounts in that the
    # default method lets in, and keep out those in /etc/ftpusers.
    assert included == ["common-auth", "common-account", "common-session"]
    etc_file("pam.d/ftp", text)
    server = wharfd("-a", "pam")
    control = server.connect()
    control.login("carol")
    assert control.command("PWD").text.endswith("/home/carol\" is current directory.")
    control = server.connect()
    control.login("anonymous", "guest@example.org")
    assert control.command("PWD").text == "\"/\" is current directory."
    control = server.connect()
    assert control.command("USER bob").code == 331
    assert control.command(f"PASS {PASSWORD}").code == 530


# ---------------------------------------------------------------- running them

class SuperServer:
    """A super-server process in its own network namespace."""

    def __init__(self, argv, namespace):
        self.namespace = namespace
        self.process = namespace.run(lambda: subprocess.Popen(
            argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
        deadline = time.time() + TIMEOUT
        while not namespace.run(self._listening):
            assert self.process.poll() is None, self.process.stdout.read()
            assert time.time() < deadline, "nothing listens on the ftp port"
            time.sleep(0.05)

    @staticmethod
    def _listening():
        # Asked of the kernel, not by connecting: a probe would start a session.
        return subprocess.run(["ss", "-Hltn", "sport = :21"], capture_output=True, text=True).stdout.strip()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            output, _ = self.process.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            output, _ = self.process.communicate()
        self.namespace.close()
        return output


def systemd_socket_activate(tmp_path):
    listen = unit_file("wharfd.socket")["Socket"]["ListenStream"]
    # --inetd puts the accepted connection on 0 and 1, as StandardInput=socket
    # and StandardOutput=socket do; -a starts one instance per connection as
    # Accept=yes does. A bare port listens on [::] for both families, as
    # BindIPv6Only=both asks.
    argv = ["systemd-socket-activate", "--inetd", "-a", "-l", listen, WHARFD, *service_command()[1:]]

    def check(output, pids, status):
        for pid in pids:
            assert re.search(rf"Child {pid} died with code 0", output), output

    return argv, check


def xinetd(tmp_path):
    text = open(os.path.join(DEPLOY, "xinetd.wharfd")).read().replace(installed_server(), WHARFD)
    log = tmp_path / "xinetd.log"
    config = tmp_path / "xinetd.conf"
    config.write_text(f"defaults\n{{\n    log_type = FILE {log}\n}}\n\n{text}")
    argv = ["xinetd", "-dontfork", "-f", str(config), "-pidfile", str(tmp_path / "xinetd.pid")]

    def check(output, pids, status):
        text = log.read_text()
        for pid in pids:
            assert re.search(rf"EXIT: ftp status=0 pid={pid}\b", text), text

    return argv, check


def daemon_service(tmp_path):
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(str(tmp_path / "notify"))
    notify.settimeout(TIMEOUT)
    argv = ["env", f"NOTIFY_SOCKET={tmp_path / 'notify'}", WHARFD, *service_command("wharfd-daemon.service")[1:]]

    def check(output, pids, status):
        assert notify.recv(256) == b"READY=1"
        assert status == 0 and output == "", output     # stopped by SIGTERM, as systemd stops it

    return argv, check


def session(host, area, syslog):
    """A named login, an upload and its download back, then QUIT."""
    mark = syslog.mark()
    with ftplib.FTP() as ftp:
        ftp.connect(host, 21, timeout=TIMEOUT)
        ftp.login("carol", PASSWORD)
        ftp.cwd(area)
        name = f"via-{host.replace(':', '_')}.bin"
        assert ftp.storbinary(f"STOR {name}", io.BytesIO(PAYLOAD)).startswith("226")
        back = io.BytesIO()
        assert ftp.retrbinary(f"RETR {name}", back.write).startswith("226")
        assert back.getvalue() == PAYLOAD
        assert ftp.quit().startswith("221")
    assert open(os.path.join(area, name), "rb").read() == PAYLOAD
    # The deployed arguments (-l) log each connection, from the session process.
    return syslog.wait_for(r"^connection from ", mark=mark)


@pytest.mark.parametrize("style", [systemd_socket_activate, xinetd, daemon_service],
                         ids=["systemd-socket-activate", "xinetd", "daemon-service"])
def test_super_server_starts_a_session_per_connection(style, tmp_path, syslog):
    area = work_area(f"superserver-{style.__name__}")
    argv, check = style(tmp_path)
    server = SuperServer(argv, NetworkNamespace())
    try:
        records = [server.namespace.run(session, host, area, syslog) for host in ("127.0.0.1", "::1")]
        pids = [record.pid for record in records]
        # Reaped, so the super-server has seen each exit before it is stopped.
        assert wait_until(lambda: not any(os.path.exists(f"/proc/{pid}") for pid in pids)), pids
    finally:
        output = server.stop()
    assert len(set(pids)) == 2, pids           # one process per connection
    check(output, pids, server.process.returncode)


def test_ipv4_client_of_a_dual_stack_socket_is_named_by_its_address(tmp_path, syslog):
    # Every dual-stack deployment (xinetd's flags = IPv6, BindIPv6Only=both,
    # -D without -4) sees an IPv4 client as ::ffff:127.0.0.1. Its name is
    # looked up for 127.0.0.1 (the fixture's /etc/hosts: localhost, whose
    # record leads back to it); the log line shows the address as the socket
    # gave it, and without a name the session must still name its peer by
    # that address, in the log, the login records and PAM_RHOST.
    argv, _ = systemd_socket_activate(tmp_path)
    server = SuperServer(argv, NetworkNamespace())
    try:
        record = server.namespace.run(session, "127.0.0.1", work_area("superserver-peer-name"), syslog)
    finally:
        server.stop()
    assert record.message in ("connection from ::ffff:127.0.0.1",
                              "connection from localhost [::ffff:127.0.0.1]"), record
