"""`cmake --install` into a fresh prefix: the server in sbin, the manual page
in share/man/man8 (rendered by man without a warning, naming every option
the server accepts), the example deployment files in share/wharfd, naming
the server where this prefix has it; the systemd units pass systemd's own
checks and its security analysis.
"""
import os
import re
import stat
import subprocess

import pytest

from conftest import BUILD, TIMEOUT

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    root = tmp_path_factory.mktemp("prefix")
    done = subprocess.run(["cmake", "--install", BUILD, "--prefix", str(root)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return root


def test_server_installed_in_sbin_and_runs(prefix):
    server = prefix / "sbin" / "wharfd"
    mode = os.stat(server).st_mode
    assert stat.S_ISREG(mode) and mode & 0o111 == 0o111, oct(mode)
    done = subprocess.run([str(server), "--version"], capture_output=True, text=True, timeout=TIMEOUT)
    assert done.returncode == 0
    assert done.stdout.splitlines()[0] == "wharfd (Velmora) 2.1"


def test_manual_page_renders_without_warnings_and_names_every_option(prefix):
    page = prefix / "share" / "man" / "man8" / "wharfd.8"
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MAN_KEEP_FORMATTING="")
    # "w": every groff warning, not only man's default (undefined macros).
    done = subprocess.run(["man", "--warnings=w", "-l", str(page)], capture_output=True, text=True, env=env,
                          timeout=60, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    text = done.stdout
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "EXIT STATUS", "SEE ALSO"):
        assert re.search(rf"^{section}$", text, re.M), section
    # whatis and apropos read the NAME line through lexgrog.
    done = subprocess.run(["lexgrog", str(page)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and '"wharfd - File Transfer Protocol server"' in done.stdout, done.stdout
    helped = subprocess.run([str(prefix / "sbin" / "wharfd"), "--help"], capture_output=True, text=True,
                            timeout=TIMEOUT).stdout
    options = set(re.findall(r"--([a-z][a-z0-9-]+)", helped))
    assert {"daemon", "auth", "umask", "non-rfc2577"} <= options, helped
    rendered = text.replace("\u2010", "-").replace("\u2212", "-")
    missing = sorted(o for o in options if f"--{o}" not in rendered)
    assert not missing, missing


def test_deployment_files_name_the_server_of_this_prefix(prefix):
    installed = prefix / "share" / "wharfd"
    shipped = {re.sub(r"\.in$", "", name) for name in os.listdir(os.path.join(TOP, "deploy"))
               if name.endswith(".in") or name in ("wharfd.socket", "pam.ftp")}
    assert sorted(os.listdir(installed)) == sorted(shipped)
    server = str(prefix / "sbin" / "wharfd")
    for name in ("inetd.conf", "xinetd.wharfd", "wharfd@.service", "wharfd-daemon.service"):
        text = (installed / name).read_text()
        paths = re.findall(r"(/\S*/wharfd)(?=\s|$)", text)
        assert paths and set(paths) == {server}, (name, paths)
        assert not re.search(r"@[A-Z_]+@", text), name   # every template value filled in


UNITS = ("wharfd-daemon.service", "wharfd@.service", "wharfd.socket")
# What the server needs as root: switching to the user, changing root, port
# 21, PAM's audit records, the user's files as the file system allows.
NEEDED_CAPABILITIES = {"CAP_SETUID", "CAP_SETGID", "CAP_SYS_CHROOT", "CAP_NET_BIND_SERVICE", "CAP_AUDIT_WRITE",
                       "CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_DAC_READ_SEARCH", "CAP_FOWNER", "CAP_KILL"}


def test_installed_systemd_units_verify_and_are_hardened(prefix):
    units = prefix / "share" / "wharfd"
    env = dict(os.environ, MANPATH=str(prefix / "share" / "man"))
    # verify also runs the ExecStart binary's check and man for Documentation=.
    done = subprocess.run(["systemd-analyze", "verify", *[str(units / unit) for unit in UNITS]],
                          capture_output=True, text=True, env=env, timeout=60)
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    for service in ("wharfd-daemon.service", "wharfd@.service"):
        done = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager", str(units / service)],
                              capture_output=True, text=True, env=env, timeout=60)
        assert done.returncode == 0, done.stderr
        exposure = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", done.stdout)
        assert exposure and float(exposure.group(1)) <= 5.0, done.stdout
        settings = {}
        for line in (units / service).read_text().splitlines():
            key, _, value = line.partition("=")
            settings.setdefault(key, value)
        assert set(settings["CapabilityBoundingSet"].split()) == NEEDED_CAPABILITIES
        assert settings["User"] == "root" and settings["NoNewPrivileges"] == "yes"
