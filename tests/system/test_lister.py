"""The built-in lister as a program of its own (tests/tools/lister/wharfd-ls):
what LIST would send, produced over a fixture tree with the fixture accounts,
with no FTP session around it."""
import grp
import os
import pwd
import subprocess

import pytest

BUILD = os.environ.get("WHARFD_BUILD", "")
LISTER = os.path.join(BUILD, "tests", "tools", "lister", "wharfd-ls")
OLD = 1577934245  # 2020-01-02 03:04:05 UTC


def run_ls(*args, cwd):
    env = dict(os.environ, TZ="UTC0")
    env.pop("COLUMNS", None)
    done = subprocess.run([LISTER, *args], cwd=cwd, env=env, capture_output=True, timeout=30)
    return done.returncode, done.stdout, done.stderr


@pytest.fixture
def tree(tmp_path):
    if not os.path.exists(LISTER):
        pytest.fail(f"{LISTER} not built")
    return tmp_path


def make_file(path, size=0, mode=0o644, owner=None):
    with open(path, "wb") as f:
        f.truncate(size)
    os.chmod(path, mode)
    if owner:
        os.chown(path, *owner)
    os.utime(path, (OLD, OLD))


def test_long_listing_uses_the_account_databases(tree):
    alice = pwd.getpwnam("alice")
    staff = grp.getgrnam("staff")
    make_file(tree / "notes", 1234, owner=(alice.pw_uid, staff.gr_gid))
    make_file(tree / "run.sh", 7, mode=0o4755)
    status, out, err = run_ls("-lgA", cwd=tree)
    assert (status, err) == (0, b"")
    user_width = max(len("alice"), len("root"))
    group_width = max(len("staff"), len("root"))
    assert out == (
        b"total 0\n"
        + b"-rw-r--r--  1 " + b"alice".ljust(user_width) + b"  " + b"staff".ljust(group_width)
        + b"  1234 Jan  2  2020 notes\n"
        + b"-rwsr-xr-x  1 " + b"root".ljust(user_width) + b"  " + b"root".ljust(group_width)
        + b"     7 Jan  2  2020 run.sh\n"
    )


def test_large_directory_arrives_complete_and_sorted(tree):
    names = [f"f{i:05d}" for i in range(3000)]
    for name in reversed(names):
        (tree / name).touch()
    status, out, err = run_ls(cwd=tree)
    assert (status, err) == (0, b"")
    assert out.decode().split("\n") == names + [""]


def test_bad_option_and_missing_operand(tree):
    make_file(tree / "here")
    assert run_ls("-lz", cwd=tree) == (
        1, b"", b"/bin/ls: invalid option -- 'z'\nusage: ls [-1ACFLRSTWacdfiklmnopqrstux] [file ...]\n")
    assert run_ls("gone", "here", cwd=tree) == (1, b"here\n", b"gone: No such file or directory\n")
