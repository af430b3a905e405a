"""`cmake --install` into a fresh prefix: the server in sbin, the manual page
in share/man/man8 (rendered by man without a warning, naming every option
the server accepts), the example deployment files in share/wharfd.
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


def test_deployment_files_installed_as_shipped(prefix):
    shipped = sorted(os.listdir(os.path.join(TOP, "deploy")))
    installed = prefix / "share" / "wharfd"
    assert sorted(os.listdir(installed)) == shipped
    for name in shipped:
        assert (installed / name).read_bytes() == open(os.path.join(TOP, "deploy", name), "rb").read(), name
