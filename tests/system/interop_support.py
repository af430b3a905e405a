"""Helpers of the interoperability matrix: where the servers run (behind the
harness's launcher, or as `wharfd -D` in a network namespace of its own),
the real clients (curl, lftp, wget, Python's ftplib, tnftp) driven the way a
person would drive them, what each of them makes of a directory listing, and
the writer of the matrix that a run produces.
"""
import concurrent.futures
import ctypes
import datetime
import ftplib
import html
import os
import re
import signal
import socket
import subprocess
import time

from conftest import PASSWORD, TIMEOUT, WHARFD

ANONYMOUS_PASSWORD = "guest@example.org"
CLIENT_TIMEOUT = 30          # a client that hangs is killed after this long
UTC = datetime.timezone.utc
CLIENT_ENV = dict(os.environ, TZ="UTC", LC_ALL="C", HOME="/tmp")

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


class ClientFailed(AssertionError):
    """The client reported a failure (exit status or error text)."""


# ---------------------------------------------------------------- where servers run

class NetworkNamespace:
    """A private network namespace with one thread living in it: sockets
    that thread opens, threads it starts and programs it runs all belong to
    the namespace. Besides lo's 127.0.0.1 and ::1 it has a second IPv6
    address (from the documentation prefix, so it can mean nothing outside):
    some clients treat IPv6 as unconfigured, or ::1 specially, without one."""

    EXTRA_IPV6 = "2001:db8::1"

    def __init__(self):
        self.executor = concurrent.futures.ThreadPoolExecutor(1, initializer=self._enter)

    def _enter(self):
        if _libc.unshare(CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["ip", "addr", "add", f"{self.EXTRA_IPV6}/128", "dev", "lo", "nodad"], check=True)

    def run(self, function, *args):
        return self.executor.submit(function, *args).result(timeout=4 * CLIENT_TIMEOUT)

    def close(self):
        self.executor.shutdown(wait=True)


class Target:
    """One running server as the clients see it: its address family, port
    and the namespace the clients must run in."""

    def __init__(self, start, family, port, namespace):
        self.start = start                      # "super-server" or "daemon"
        self.family = family                    # "IPv4" or "IPv6"
        self.port = port
        self.namespace = namespace

    def host(self, client=None):
        if self.family == "IPv4":
            return "127.0.0.1"
        return getattr(client, "ipv6_host", "::1")

    def url_host(self, client=None):
        host = self.host(client)
        return f"[{host}]" if ":" in host else host

    def run(self, function, *args):
        return self.namespace.run(function, *args)


class NamespaceLauncher:
    """The harness's launcher (a super-server: one wharfd per connection,
    handed over on descriptors 0 and 1) on 127.0.0.1 and ::1 of a private
    network namespace."""

    def __init__(self, args):
        from conftest import Server
        self.namespace = NetworkNamespace()
        self.servers = {family: self.namespace.run(lambda h=host: Server(args, h).serve_in_background())
                        # "::" rather than ::1: also the namespace's other IPv6 address.
                        for family, host in (("IPv4", "127.0.0.1"), ("IPv6", "::"))}

    def target(self, family):
        return Target("super-server", family, self.servers[family].port, self.namespace)

    def stop(self):
        for server in self.servers.values():
            server.stop()
        self.namespace.close()


class NamespaceDaemon:
    """`wharfd -D` in a private network namespace (port 21 is free there),
    listening on one socket for IPv4 and IPv6."""

    def __init__(self, args, pid_file):
        self.namespace = NetworkNamespace()
        self.pid_file = pid_file
        self.listener = None
        self.namespace.run(self._start, args)

    def _start(self, args):
        started = subprocess.run([WHARFD, "-D", f"--pidfile={self.pid_file}", *args],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, timeout=TIMEOUT)
        assert started.returncode == 0, started
        deadline = time.time() + TIMEOUT
        while time.time() < deadline:
            try:
                text = open(self.pid_file).read()
                if text.endswith("\n"):
                    self.listener = int(text)
                    socket.create_connection(("127.0.0.1", 21), timeout=TIMEOUT).close()
                    return
            except (FileNotFoundError, ValueError, ConnectionRefusedError):
                pass
            time.sleep(0.05)
        raise AssertionError("the daemon did not start listening")

    def target(self, family):
        return Target("daemon", family, 21, self.namespace)

    def stop(self):
        if self.listener:
            try:
                os.killpg(os.getpgid(self.listener), signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.namespace.close()


# ---------------------------------------------------------------- one case

class Case:
    """What one client run needs: the server, the mode, the account, the
    remote directory (relative to the account's home) and a local one."""

    def __init__(self, target, client, passive, remote_dir, local_dir, user="carol", password=PASSWORD):
        self.target = target
        self.host = target.host(client)
        self.url_host = target.url_host(client)
        self.passive = passive
        self.remote_dir = remote_dir
        self.local_dir = local_dir
        self.user = user
        self.password = password

    def local(self, name):
        return os.path.join(self.local_dir, name)

    def remote(self, name):
        return f"{self.remote_dir}/{name}"


def run_client(argv, case, input=None):
    """Runs a client program in the case's network namespace."""
    def run():
        return subprocess.run(["timeout", "-k", "2", str(CLIENT_TIMEOUT), *argv],
                              input=input, capture_output=True, text=True, errors="replace",
                              cwd=case.local_dir, env=CLIENT_ENV,
                              stdin=None if input is not None else subprocess.DEVNULL)
    return case.target.run(run)


def check_status(result):
    if result.returncode != 0:
        raise ClientFailed(f"{result.args} exited {result.returncode}:\n{result.stdout}\n{result.stderr}")
    return result


# ---------------------------------------------------------------- listings

class Entry:
    """One listed name as a client understood it; None where the client
    gives no such detail. `precision` says how much of `when` it knew."""

    def __init__(self, name, size=None, when=None, precision=None, is_dir=None):
        self.name, self.size, self.when, self.precision, self.is_dir = name, size, when, precision, is_dir

    def __repr__(self):
        return f"Entry({self.name!r}, {self.size}, {self.when}, {self.precision}, dir={self.is_dir})"


class View:
    """What one way of asking gave: the entries and whether they are meant
    to be the whole directory (a listing) or a few names (SIZE/MDTM)."""

    def __init__(self, how, entries, complete=True):
        self.how, self.entries, self.complete = how, {e.name: e for e in entries}, complete

    def __repr__(self):
        return f"View({self.how}, {list(self.entries.values())})"


MONTHS = {m: i for i, m in enumerate("Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split(), 1)}
LONG_LINE = re.compile(r"^([-dlcbps])[-rwxsStT]{9}\S*\s+\d+\s+\S+\s+\S+\s+(\d+)\s+"
                       r"([A-Z][a-z]{2})\s+(\d{1,2})\s+(\d{1,2}:\d{2}|\d{4}) (.+)$")


def guess_year(month, day, now=None):
    """The year a client gives a date listed with a time and no year: this
    year unless that would lie in the future."""
    now = now or datetime.datetime.now(UTC)
    return now.year if (month, day) <= (now.month, now.day + 1) else now.year - 1


def parse_long_listing(text):
    """Entries of an `ls -l` style listing, read the way clients read it."""
    entries = []
    for line in text.splitlines():
        m = LONG_LINE.match(line.rstrip("\r"))
        if not m:
            continue
        kind, size, month, day, clock, name = m.groups()
        month, day = MONTHS[month], int(day)
        if ":" in clock:
            hour, minute = map(int, clock.split(":"))
            when = datetime.datetime(guess_year(month, day), month, day, hour, minute, tzinfo=UTC)
            precision = "minute"
        else:
            when, precision = datetime.datetime(int(clock), month, day, tzinfo=UTC), "day"
        entries.append(Entry(name, int(size), when, precision, kind == "d"))
    return entries


def parse_mdtm(text):
    """An MDTM answer "YYYYMMDDhhmmss" as a time."""
    return datetime.datetime.strptime(text.strip()[:14], "%Y%m%d%H%M%S").replace(tzinfo=UTC)


def truncate(when, precision):
    if precision == "day":
        return when.replace(hour=0, minute=0, second=0, microsecond=0)
    if precision == "minute":
        return when.replace(second=0, microsecond=0)
    return when.replace(microsecond=0)


# ---------------------------------------------------------------- the clients

class Client:
    name = ""
    # operation -> why this client cannot do it
    unsupported = {}
    # the data connections it can make, and the address families it speaks
    modes = ("passive", "active")
    families = ("IPv4", "IPv6")

    def supports(self, operation):
        return operation not in self.unsupported


class Curl(Client):
    name = "curl"
    unsupported = {}
    notes = ("rename, delete and remove directory through -Q quote commands; make directory through "
             "--ftp-create-dirs on an upload; listing: LIST parsed, names from -l (NLST), sizes and "
             "dates from -I (SIZE, MDTM)")

    def _base(self, case, user=None, password=None):
        user = case.user if user is None else user
        password = case.password if password is None else password
        credentials = f"{user}:{password}@" if user else ""
        return f"ftp://{credentials}{case.url_host}:{case.target.port}"

    def _curl(self, case, *args):
        mode = [] if case.passive else ["-P", "-"]
        return run_client(["curl", "-sS", "--max-time", "20", *mode, *args], case)

    def anonymous(self, case, remote, local):
        check_status(self._curl(case, "-o", local, f"{self._base(case, user='')}/{remote}"))

    def login(self, case, password):
        url = f"{self._base(case, password=password)}/{case.remote_dir}/"
        result = self._curl(case, "-l", url)
        if result.returncode == 67:      # CURLE_LOGIN_DENIED
            return False
        return check_status(result).stdout.split()

    def listing(self, case, directory):
        url = f"{self._base(case)}/{directory}/"
        listed = parse_long_listing(check_status(self._curl(case, url)).stdout)
        names = check_status(self._curl(case, "-l", url)).stdout.splitlines()
        heads = []
        for entry in listed:
            if entry.is_dir:
                continue
            head = check_status(self._curl(case, "-I", f"{url}{entry.name.replace(' ', '%20')}")).stdout
            size = int(re.search(r"^Content-Length: (\d+)", head, re.M).group(1))
            stamp = re.search(r"^Last-Modified: (.+?)\r?$", head, re.M).group(1)
            when = datetime.datetime.strptime(stamp, "%a, %d %b %Y %H:%M:%S GMT").replace(tzinfo=UTC)
            heads.append(Entry(entry.name, size, when, "second"))
        return [View("LIST", listed), View("NLST (-l)", [Entry(n) for n in names]),
                View("SIZE/MDTM (-I)", heads, complete=False)]

    def download(self, case, remote, local):
        check_status(self._curl(case, "-o", local, f"{self._base(case)}/{case.remote(remote)}"))

    def upload(self, case, local, remote):
        check_status(self._curl(case, "-T", local, f"{self._base(case)}/{case.remote(remote)}"))

    def append(self, case, local, remote):
        check_status(self._curl(case, "--append", "-T", local, f"{self._base(case)}/{case.remote(remote)}"))

    def resume_download(self, case, remote, local):
        check_status(self._curl(case, "-C", "-", "-o", local, f"{self._base(case)}/{case.remote(remote)}"))

    def resume_upload(self, case, local, remote):
        check_status(self._curl(case, "-C", "-", "-T", local, f"{self._base(case)}/{case.remote(remote)}"))

    def _quote(self, case, *commands):
        # Quote commands go out right after the login, before any CWD.
        quoted = [arg for command in commands for arg in ("-Q", command)]
        check_status(self._curl(case, "-I", *quoted, f"{self._base(case)}/"))

    def rename(self, case, old, new):
        self._quote(case, f"RNFR {case.remote(old)}", f"RNTO {case.remote(new)}")

    def delete(self, case, name):
        self._quote(case, f"DELE {case.remote(name)}")

    def make_directory(self, case, name, carrying):
        url = f"{self._base(case)}/{case.remote(name)}/{os.path.basename(carrying)}"
        check_status(self._curl(case, "--ftp-create-dirs", "-T", carrying, url))

    def remove_directory(self, case, name):
        self._quote(case, f"RMD {case.remote(name)}")


class Lftp(Client):
    name = "lftp"
    unsupported = {"append": "lftp has no command that sends APPE"}
    notes = ("listing: `cls -l` (lftp's own parse of LIST, with MDTM for exact times); IPv6 over "
             f"{NetworkNamespace.EXTRA_IPV6}, not ::1: to a server at ::1 lftp sends `EPRT |2|::|port|` "
             "(the unspecified address), which the server refuses as a third-party address, and lftp "
             "then falls back to passive mode")
    ipv6_host = NetworkNamespace.EXTRA_IPV6

    def _lftp(self, case, commands, user=None, password=None, login=True):
        user = case.user if user is None else user
        password = case.password if password is None else password
        settings = ["set ftp:ssl-allow no", "set net:max-retries 1", "set net:timeout 10",
                    "set net:persist-retries 0", "set cmd:fail-exit yes", "set xfer:clobber yes",
                    f"set ftp:passive-mode {'yes' if case.passive else 'no'}"]
        credentials = f"-u {user},{password} " if login and user else ""
        script = "; ".join(settings + [f"open {credentials}-p {case.target.port} {case.host}",
                                       f"lcd {case.local_dir}"] + commands)
        return run_client(["lftp", "-c", script], case)

    def _in_dir(self, case, *commands):
        return check_status(self._lftp(case, [f"cd {case.remote_dir}", *commands]))

    def anonymous(self, case, remote, local):
        check_status(self._lftp(case, [f"get {remote} -o {local}"], user=""))

    def login(self, case, password):
        result = self._lftp(case, [f"cd {case.remote_dir}", "cls -1"], password=password)
        if result.returncode != 0 and "Login incorrect" in result.stderr:
            return False
        return check_status(result).stdout.split()

    def listing(self, case, directory):
        out = check_status(self._lftp(case, [f"cd {directory}",
                                             "cls -l --time-style=%Y-%m-%dT%H:%M:%S"])).stdout
        entries = []
        for line in out.splitlines():
            m = re.match(r"^([-d])\S+\s+\d+\s+\S+\s+\S+\s+(\d+) (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d) (.+)$", line)
            assert m, f"lftp line not understood: {line!r}"
            kind, size, stamp, name = m.groups()
            when = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=UTC)
            # lftp knows seconds only where it asked MDTM; else the listing's minutes.
            precision = "second" if kind == "-" else "minute"
            entries.append(Entry(name.rstrip("/"), int(size), when, precision, kind == "d"))
        return [View("cls -l", entries)]

    def download(self, case, remote, local):
        self._in_dir(case, f"get {remote} -o {local}")

    def upload(self, case, local, remote):
        self._in_dir(case, f"put {local} -o {remote}")

    def resume_download(self, case, remote, local):
        self._in_dir(case, f"get -c {remote} -o {local}")

    def resume_upload(self, case, local, remote):
        self._in_dir(case, f"put -c {local} -o {remote}")

    def rename(self, case, old, new):
        self._in_dir(case, f"mv {old} {new}")

    def delete(self, case, name):
        self._in_dir(case, f"rm {name}")

    def make_directory(self, case, name, carrying):
        self._in_dir(case, f"mkdir {name}")

    def remove_directory(self, case, name):
        self._in_dir(case, f"rmdir {name}")


class Wget(Client):
    name = "wget"
    unsupported = {op: "wget only downloads" for op in
                   ("upload", "append", "resume upload", "rename", "delete", "make directory",
                    "remove directory")}
    notes = "listing: the index.html that wget writes from its parse of LIST"

    def _wget(self, case, *args):
        mode = [] if case.passive else ["--no-passive-ftp"]
        return run_client(["wget", "-nv", "-t", "1", "-T", "10", *mode, *args], case)

    def _url(self, case, path, user=None, password=None):
        user = case.user if user is None else user
        password = case.password if password is None else password
        credentials = f"{user}:{password}@" if user else ""
        return f"ftp://{credentials}{case.url_host}:{case.target.port}/{path}"

    def anonymous(self, case, remote, local):
        check_status(self._wget(case, "-O", local, self._url(case, remote, user="")))

    def login(self, case, password):
        result = self._wget(case, "-O", "login.out", self._url(case, case.remote("marker.txt"), password=password))
        if result.returncode == 6:        # authentication failure
            return False
        check_status(result)
        return ["marker.txt"]

    def listing(self, case, directory):
        check_status(self._wget(case, "-O", "index.html", self._url(case, directory + "/")))
        page = open(case.local("index.html"), encoding="latin-1").read()
        entries = []
        for m in re.finditer(r"^\s+(\d{4}) (\w{3}) (\d\d)(?: (\d\d):(\d\d))?\s+(File|Directory)\s+"
                             r"<a href=\"[^\"]*\">(.*?)</a>(?:\s+\((\d+) bytes\))?", page, re.M):
            year, month, day, hour, minute, kind, name, size = m.groups()
            when = datetime.datetime(int(year), MONTHS[month], int(day), int(hour or 0), int(minute or 0), tzinfo=UTC)
            entries.append(Entry(html.unescape(name).rstrip("/"), int(size) if size else None, when,
                                 "minute" if hour else "day", kind == "Directory"))
        return [View("index.html", entries)]

    def download(self, case, remote, local):
        check_status(self._wget(case, "-O", local, self._url(case, case.remote(remote))))

    def resume_download(self, case, remote, local):
        # -c resumes into the file of the URL's name in the current directory.
        assert os.path.basename(local) == os.path.basename(remote)
        check_status(self._wget(case, "-c", self._url(case, case.remote(remote))))


class Ftplib(Client):
    name = "ftplib"
    unsupported = {}
    notes = "listing: dir() lines parsed, nlst(), size() and MDTM"

    def _session(self, case, body, user=None, password=None):
        def run():
            with ftplib.FTP() as ftp:
                ftp.connect(case.host, case.target.port, timeout=TIMEOUT)
                ftp.login(case.user if user is None else user, case.password if password is None else password)
                ftp.set_pasv(case.passive)
                return body(ftp)
        return case.target.run(run)

    def _in_dir(self, case, body):
        def go(ftp):
            ftp.cwd(case.remote_dir)
            return body(ftp)
        return self._session(case, go)

    def anonymous(self, case, remote, local):
        with open(local, "wb") as out:
            self._session(case, lambda ftp: ftp.retrbinary(f"RETR {remote}", out.write),
                          user="anonymous", password=ANONYMOUS_PASSWORD)

    def login(self, case, password):
        try:
            return self._session(case, lambda ftp: (ftp.cwd(case.remote_dir), ftp.nlst())[1], password=password)
        except ftplib.error_perm as error:
            if str(error).startswith("530"):
                return False
            raise

    def listing(self, case, directory):
        def ask(ftp):
            ftp.cwd(directory)
            lines = []
            ftp.dir(lines.append)
            listed = parse_long_listing("\n".join(lines))
            names = ftp.nlst()
            exact = [Entry(e.name, ftp.size(e.name), parse_mdtm(ftp.voidcmd(f"MDTM {e.name}")[4:]), "second")
                     for e in listed if not e.is_dir]
            return [View("dir()", listed), View("nlst()", [Entry(n) for n in names]),
                    View("size()/MDTM", exact, complete=False)]
        return self._session(case, ask)

    def download(self, case, remote, local):
        with open(local, "wb") as out:
            self._in_dir(case, lambda ftp: ftp.retrbinary(f"RETR {remote}", out.write))

    def upload(self, case, local, remote):
        with open(local, "rb") as source:
            self._in_dir(case, lambda ftp: ftp.storbinary(f"STOR {remote}", source))

    def append(self, case, local, remote):
        with open(local, "rb") as source:
            self._in_dir(case, lambda ftp: ftp.storbinary(f"APPE {remote}", source))

    def resume_download(self, case, remote, local):
        with open(local, "ab") as out:
            offset = out.tell()
            self._in_dir(case, lambda ftp: ftp.retrbinary(f"RETR {remote}", out.write, rest=offset))

    def resume_upload(self, case, local, remote):
        def go(ftp):
            ftp.voidcmd("TYPE I")
            offset = ftp.size(remote)
            with open(local, "rb") as source:
                source.seek(offset)
                return ftp.storbinary(f"STOR {remote}", source, rest=offset)
        self._in_dir(case, go)

    def rename(self, case, old, new):
        self._in_dir(case, lambda ftp: ftp.rename(old, new))

    def delete(self, case, name):
        self._in_dir(case, lambda ftp: ftp.delete(name))

    def make_directory(self, case, name, carrying):
        # mkd() hands back the path it read from the quoted 257 reply.
        return self._in_dir(case, lambda ftp: ftp.mkd(name))

    def remove_directory(self, case, name):
        self._in_dir(case, lambda ftp: ftp.rmd(name))


class Tnftp(Client):
    name = "tnftp"
    unsupported = {}
    notes = ("script mode (-n, commands on stdin) always exits 0: replies parsed; resume upload "
             "through `restart` + `put`; listing: `ls` parsed, `nlist`, `size` and `modtime`")
    FAILURE = re.compile(r"^(?:[45]\d\d[ -]|Not connected|Login failed|ftp: |local: \S+: )", re.M)

    def _tnftp(self, case, commands, user=None, password=None, expect=()):
        user = case.user if user is None else user
        password = case.password if password is None else password
        script = [f"user {user} {password}", "passive on" if case.passive else "passive off",
                  f"lcd {case.local_dir}", *commands, "quit", ""]
        result = run_client(["tnftp", "-n", "-v", case.host, str(case.target.port)], case,
                            input="\n".join(script))
        check_status(result)
        return result

    def _checked(self, case, commands, expect, result=None, **kwargs):
        result = result or self._tnftp(case, commands, **kwargs)
        failures = self.FAILURE.findall(result.stdout + result.stderr)
        if failures or not all(re.search(e, result.stdout, re.M) for e in expect):
            raise ClientFailed(f"tnftp: failures {failures} or missing {expect}:\n{result.stdout}\n{result.stderr}")
        return result.stdout

    def _in_dir(self, case, commands, expect):
        return self._checked(case, [f"cd {case.remote_dir}", *commands], [r"^250 ", *expect])

    def anonymous(self, case, remote, local):
        self._checked(case, [f"get {remote} {local}"], [r"^230 ", r"^226 "], user="anonymous",
                      password=ANONYMOUS_PASSWORD)

    def login(self, case, password):
        commands = [f"cd {case.remote_dir}", "nlist"]
        result = self._tnftp(case, commands, password=password)
        if re.search(r"^530 ", result.stdout, re.M) and "Login failed" in result.stdout + result.stderr:
            return False
        out = self._checked(case, commands, [r"^230 ", r"^226 "], result=result)
        return out.split()

    def listing(self, case, directory):
        out = self._checked(case, [f"cd {directory}", "ls"], [r"^226 "])
        listed = parse_long_listing(out)
        names = self._checked(case, [f"cd {directory}", "nlist"], [r"^226 "])
        names = [n for n in names.splitlines() if n and not re.match(r"^(\d{3}[ -]|Connected to |Remote system"
                                                                    r"|Using binary|Local directory|Passive mode)", n)]
        files = [e.name for e in listed if not e.is_dir]
        quoted = [f'"{name}"' for name in files]
        out = self._checked(case, [f"cd {directory}", "binary", *[f"size {q}" for q in quoted],
                                   *[f"modtime {q}" for q in quoted]], [])
        exact = []
        for name in files:
            size = re.search(rf"^{re.escape(name)}\t(\d+)$", out, re.M)
            stamp = re.search(rf"^{re.escape(name)}\t(\w{{3}}, \d\d \w{{3}} \d{{4}} \d\d:\d\d:\d\d) \+0000$", out, re.M)
            assert size and stamp, f"tnftp size/modtime of {name!r} not understood:\n{out}"
            when = datetime.datetime.strptime(stamp.group(1), "%a, %d %b %Y %H:%M:%S").replace(tzinfo=UTC)
            exact.append(Entry(name, int(size.group(1)), when, "second"))
        return [View("ls", listed), View("nlist", [Entry(n) for n in names]),
                View("size/modtime", exact, complete=False)]

    def download(self, case, remote, local):
        self._in_dir(case, [f"get {remote} {local}"], [r"^226 "])

    def upload(self, case, local, remote):
        self._in_dir(case, [f"put {local} {remote}"], [r"^226 "])

    def append(self, case, local, remote):
        self._in_dir(case, [f"append {local} {remote}"], [r"^226 "])

    def resume_download(self, case, remote, local):
        self._in_dir(case, [f"reget {remote} {local}"], [r"^226 "])

    def resume_upload(self, case, local, remote):
        # tnftp has no reput: the user asks the size, then restarts the put
        # there. tnftp says it uses binary mode but sends TYPE I only before a
        # transfer, and SIZE in the server's initial ASCII type counts the
        # CR LF conversion: `binary` first.
        size = self._in_dir(case, ["binary", f"size {remote}"], [r"^200 "])
        offset = int(re.search(rf"^{re.escape(remote)}\t(\d+)$", size, re.M).group(1))
        self._in_dir(case, [f"restart {offset}", f"put {local} {remote}"], [r"^350 ", r"^226 "])

    def rename(self, case, old, new):
        self._in_dir(case, [f"rename {old} {new}"], [r"^350 ", r"^250 .*"])

    def delete(self, case, name):
        self._in_dir(case, [f"delete {name}"], [r"^250 "])

    def make_directory(self, case, name, carrying):
        self._in_dir(case, [f"mkdir {name}"], [r"^257 "])

    def remove_directory(self, case, name):
        self._in_dir(case, [f"rmdir {name}"], [r"^250 "])


class Ncftp(Client):
    name = "ncftp"
    # ncftpput -z sends REST with the stored size and then the whole local
    # file from its start, so the file on any server ends up with its head
    # twice.
    unsupported = {"resume upload": "ncftpput -z follows its REST with the whole file, not the rest of it"}
    families = ("IPv4",)
    notes = ("ncftpget, ncftpput and ncftpls (-F passive, -E active; ncftp 3 has no IPv6); rename, delete "
             "and remove directory as raw commands after the login (-W); make directory through ncftpput -m; "
             "listing: ncftpls -l parsed and ncftpls -1")

    def _run(self, tool, case, *args, user=None, password=None):
        user = case.user if user is None else user
        password = case.password if password is None else password
        account = ["-u", user, "-p", password] if user else []
        mode = "-F" if case.passive else "-E"
        return run_client([tool, "-P", str(case.target.port), *account, mode, "-t", "15", *args], case)

    def _url(self, case, directory):
        return f"ftp://{case.url_host}:{case.target.port}/{directory}/"

    def _raw(self, case, *commands):
        raw = [arg for command in commands for arg in ("-W", command)]
        check_status(self._run("ncftpls", case, *raw, self._url(case, case.remote_dir)))

    def anonymous(self, case, remote, local):
        assert os.path.basename(local) == os.path.basename(remote)
        check_status(self._run("ncftpget", case, case.host, os.path.dirname(local), remote, user=""))

    def login(self, case, password):
        result = self._run("ncftpls", case, self._url(case, case.remote_dir), password=password)
        if result.returncode != 0 and "not accepted for login" in result.stderr:
            return False
        return check_status(result).stdout.split()

    def listing(self, case, directory):
        listed = parse_long_listing(check_status(self._run("ncftpls", case, "-l", self._url(case, directory))).stdout)
        names = check_status(self._run("ncftpls", case, "-1", self._url(case, directory))).stdout.splitlines()
        return [View("ncftpls -l", listed), View("ncftpls -1", [Entry(n.rstrip("/")) for n in names if n])]

    def download(self, case, remote, local):
        assert os.path.basename(local) == os.path.basename(remote)
        check_status(self._run("ncftpget", case, "-Z", case.host, os.path.dirname(local), case.remote(remote)))

    def upload(self, case, local, remote):
        assert os.path.basename(local) == os.path.basename(remote)
        check_status(self._run("ncftpput", case, case.host, case.remote_dir, local))

    def append(self, case, local, remote):
        assert os.path.basename(local) == os.path.basename(remote)
        check_status(self._run("ncftpput", case, "-A", case.host, case.remote_dir, local))

    def resume_download(self, case, remote, local):
        assert os.path.basename(local) == os.path.basename(remote)
        check_status(self._run("ncftpget", case, "-z", case.host, os.path.dirname(local), case.remote(remote)))

    def resume_upload(self, case, local, remote):
        assert os.path.basename(local) == os.path.basename(remote)
        check_status(self._run("ncftpput", case, "-z", case.host, case.remote_dir, local))

    def rename(self, case, old, new):
        self._raw(case, f"RNFR {case.remote(old)}", f"RNTO {case.remote(new)}")

    def delete(self, case, name):
        self._raw(case, f"DELE {case.remote(name)}")

    def make_directory(self, case, name, carrying):
        check_status(self._run("ncftpput", case, "-m", case.host, case.remote(name), carrying))

    def remove_directory(self, case, name):
        self._raw(case, f"RMD {case.remote(name)}")


class Busybox(Client):
    name = "busybox"
    unsupported = {op: "ftpget and ftpput copy files and nothing else" for op in
                   ("listing", "append", "resume upload", "rename", "delete", "make directory",
                    "remove directory")}
    modes = ("passive",)
    notes = ("busybox's ftpget and ftpput, which make passive data connections only; named login "
             "checked by fetching a file")

    def _run(self, tool, case, *args, user=None, password=None):
        user = case.user if user is None else user
        password = case.password if password is None else password
        return run_client(["busybox", tool, "-u", user, "-p", password, "-P", str(case.target.port),
                           case.host, *args], case)

    def anonymous(self, case, remote, local):
        check_status(self._run("ftpget", case, local, remote, user="anonymous", password=ANONYMOUS_PASSWORD))

    def login(self, case, password):
        result = self._run("ftpget", case, "login.out", case.remote("marker.txt"), password=password)
        if result.returncode != 0 and "530" in result.stderr:
            return False
        check_status(result)
        return ["marker.txt"]

    def download(self, case, remote, local):
        check_status(self._run("ftpget", case, local, case.remote(remote)))

    def upload(self, case, local, remote):
        check_status(self._run("ftpput", case, case.remote(remote), local))

    def resume_download(self, case, remote, local):
        check_status(self._run("ftpget", case, "-c", local, case.remote(remote)))


CLIENTS = [Curl(), Lftp(), Wget(), Ftplib(), Tnftp(), Ncftp(), Busybox()]


# ---------------------------------------------------------------- the matrix file

class MatrixRecorder:
    """A pytest plugin registered by the interop tests: it collects each
    case's outcome (with the data-port commands the client used) and writes
    the matrix as Markdown when the session ends."""

    def __init__(self, path, operations, columns, clients):
        self.path = path
        self.operations = operations
        self.columns = columns            # (start, family, mode) triples
        self.clients = clients
        self.cells = {}

    def pytest_runtest_logreport(self, report):
        props = dict(report.user_properties)
        cell = props.get("interop")
        if not cell:
            return
        key = (cell["client"], cell["operation"], cell["start"], cell["family"], cell["mode"])
        if report.failed:
            self.cells[key] = ("FAIL", "")
        elif report.when == "call" and report.passed:
            self.cells[key] = ("pass", props.get("interop_commands", ""))
        elif report.skipped and key not in self.cells:
            self.cells[key] = ("skipped", "")

    def pytest_sessionfinish(self, session):
        if self.cells:
            with open(self.path, "w") as out:
                out.write(self.markdown())

    def markdown(self):
        now = datetime.datetime.now(UTC).strftime("%Y-%m-%d")
        versions = client_versions()
        lines = ["# Interoperability matrix", "",
                 f"Generated by `tests/system/test_interop.py` on {now} from the run's own results "
                 "(each cell is one test case; `pass` cells name the data-port commands the client sent, "
                 "as the server's debug log recorded them).", "",
                 "Columns: how the server was started (super-server = the harness's launcher, which hands "
                 "each accepted connection to a new wharfd on descriptors 0 and 1, on 127.0.0.1 and [::]; "
                 "daemon = `wharfd -D`, one dual-stack socket on port 21; each in a private network "
                 "namespace), the address family, and passive (P) or active (A) data connections. "
                 "Operations a client does not offer are listed under its table. Starts through "
                 "systemd-socket-activate and xinetd with the files in deploy/ are covered by "
                 "`tests/system/test_superservers.py`, the installed layout by `tests/system/test_install.py`.",
                 ""]
        total = {"pass": 0, "FAIL": 0}
        for client in self.clients:
            lines.append(f"## {client.name} ({versions.get(client.name, '?')})")
            lines.append("")
            lines.append(client.notes + ".")
            lines.append("")
            header = ["operation"] + [f"{'super-server' if s == 'super-server' else 'daemon'} {f} {m[0].upper()}"
                                      for s, f, m in self.columns]
            lines.append("| " + " | ".join(header) + " |")
            lines.append("|" + "---|" * len(header))
            for operation in self.operations:
                if not client.supports(operation):
                    continue
                row = [operation]
                for start, family, mode in self.columns:
                    if mode not in client.modes or family not in client.families:
                        row.append("n/a")
                        continue
                    outcome, commands = self.cells.get((client.name, operation, start, family, mode), ("not run", ""))
                    total[outcome] = total.get(outcome, 0) + 1
                    row.append(f"{outcome} {commands}".strip())
                lines.append("| " + " | ".join(row) + " |")
            for reason in sorted(set(client.unsupported.values())):
                left_out = [op for op in self.operations if client.unsupported.get(op) == reason]
                lines.append("")
                lines.append(f"Not offered: {', '.join(left_out)} ({reason}).")
            lines.append("")
        summary = ", ".join(f"{count} {name}" for name, count in total.items() if count or name != "FAIL")
        lines.insert(2, f"Result: {summary}.")
        lines.insert(3, "")
        return "\n".join(lines) + "\n"


def client_versions():
    probes = {"curl": ["curl", "--version"], "lftp": ["lftp", "--version"], "wget": ["wget", "--version"],
              "tnftp": ["dpkg-query", "-W", "-f=${Version}", "tnftp"],
              "ncftp": ["dpkg-query", "-W", "-f=${Version}", "ncftp"],
              "busybox": ["dpkg-query", "-W", "-f=${Version}", "busybox"]}
    versions = {"ftplib": "Python " + ".".join(map(str, __import__("sys").version_info[:3]))}
    for name, argv in probes.items():
        try:
            out = subprocess.run(argv, capture_output=True, text=True, timeout=10).stdout
        except (OSError, subprocess.TimeoutExpired):
            continue
        m = re.search(r"\d+\.\d+(?:\.\d+)?", out) if name in ("curl", "lftp", "wget") else None
        versions[name] = (m.group(0) if m else out.strip()) if out else "?"
    return versions
