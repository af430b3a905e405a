"""A login acts with the account's identity, and anonymous and change-root
logins see nothing outside their new root."""
import ftplib
import io
import os
import shutil

import pytest

from conftest import FIXTURE, PASSWORD

HOME = os.path.join(FIXTURE, "home")
ANON = os.path.join(FIXTURE, "srv", "ftp")
STAFF_GID = 2100


@pytest.fixture
def made():
    """made(path): removes the path after the test."""
    paths = []
    yield paths.append
    for path in reversed(paths):
        if os.path.islink(path) or os.path.isfile(path):
            os.unlink(path)
        elif os.path.isdir(path):
            shutil.rmtree(path)


def ftp_login(server, user, password=PASSWORD):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", server.port, timeout=10)
    ftp.login(user, password)
    return ftp


def test_stored_files_and_directories_belong_to_the_account(wharfd, made):
    server = wharfd().serve_in_background()
    ftp = ftp_login(server, "carol")
    made(f"{HOME}/carol/up.txt")
    made(f"{HOME}/carol/newdir")
    ftp.storbinary("STOR up.txt", io.BytesIO(b"data\n"))
    ftp.mkd("newdir")
    for path in ("up.txt", "newdir"):
        st = os.stat(f"{HOME}/carol/{path}")
        assert (st.st_uid, st.st_gid) == (2004, 2004), path
    assert os.stat(f"{HOME}/carol/up.txt").st_mode & 0o777 == 0o640   # umask 027
    ftp.quit()


def test_root_only_files_stay_out_of_reach(wharfd, made):
    vault = f"{HOME}/carol/vault"
    secret = f"{HOME}/carol/secret.txt"
    made(vault)
    made(secret)
    os.mkdir(vault, 0o700)
    with open(secret, "w") as f:
        f.write("root only\n")
    os.chmod(secret, 0o600)
    server = wharfd().serve_in_background()
    ftp = ftp_login(server, "carol")
    with pytest.raises(ftplib.error_perm, match="^550"):
        ftp.cwd("vault")
    with pytest.raises(ftplib.error_perm, match="^550"):
        ftp.retrbinary("RETR secret.txt", lambda data: None)
    with pytest.raises(ftplib.error_perm, match="^55"):
        ftp.storbinary("STOR vault/x", io.BytesIO(b"x"))
    assert os.listdir(vault) == []
    ftp.quit()


def test_supplementary_groups_come_from_the_group_database(wharfd, made):
    shared = f"{HOME}/shared"
    made(shared)
    os.mkdir(shared)
    os.chown(shared, 0, STAFF_GID)
    os.chmod(shared, 0o770)
    server = wharfd().serve_in_background()
    carol = ftp_login(server, "carol")      # member of staff
    assert carol.cwd(shared).startswith("250")
    erin = ftp_login(server, "erin")
    with pytest.raises(ftplib.error_perm, match="^550"):
        erin.cwd(shared)
    # A change of user replaces the groups of the previous login.
    carol.login("erin", PASSWORD)
    with pytest.raises(ftplib.error_perm, match="^550"):
        carol.cwd(shared)


@pytest.fixture
def escapes(made):
    """Symbolic links inside both confined areas that point outside, and a
    file that may be read."""
    for area in (ANON + "/pub", HOME + "/alice"):
        made(os.path.join(area, "inside.txt"))
        with open(os.path.join(area, "inside.txt"), "w") as f:
            f.write("inside\n")
        for name, target in (("abs", f"{HOME}/carol"), ("up", "../../../../../.."),
                             ("passwd", "/etc/passwd"), ("rel-passwd", "../../../../../../etc/passwd")):
            path = os.path.join(area, name)
            made(path)
            os.symlink(target, path)


@pytest.mark.parametrize("user,password,start", [("ftp", "", "/pub"), ("alice", PASSWORD, "/")])
def test_confined_logins_stay_inside(wharfd, escapes, user, password, start):
    c = wharfd().connect()
    c.login(user, password)

    def cwd_pwd(path):
        r = c.command(f"CWD {path}")
        p = c.command("PWD")
        return r.code, p.text.split('"')[1]

    assert cwd_pwd("..") == (250, "/")
    assert cwd_pwd("../../..") == (250, "/")
    assert cwd_pwd(FIXTURE)[0] == 550
    assert cwd_pwd(start) == (250, start)
    assert cwd_pwd("abs")[0] == 550      # an absolute link resolves inside the new root
    assert cwd_pwd(start) == (250, start)
    assert cwd_pwd("up") == (250, "/")   # and climbing through a link stops at it
    for path in ("/etc/passwd", "../../../../etc/passwd", f"{start}/passwd", f"{start}/rel-passwd",
                 f"{FIXTURE}/etc/passwd"):
        assert c.command(f"SIZE {path}").code == 550, path
        assert c.command(f"MDTM {path}").code == 550, path


@pytest.mark.parametrize("user,password,prefix", [("ftp", "", "pub/"), ("alice", PASSWORD, "")])
def test_confined_retrieval_through_links_fails(wharfd, escapes, user, password, prefix):
    server = wharfd().serve_in_background()
    ftp = ftp_login(server, user, password)
    got = []
    ftp.retrbinary(f"RETR {prefix}inside.txt", got.append)
    assert got == [b"inside\n"]
    for name in ("passwd", "rel-passwd"):
        with pytest.raises(ftplib.error_perm, match="^550"):
            ftp.retrbinary(f"RETR {prefix}{name}", got.append)
    ftp.quit()
