#!/usr/bin/python3
"""Builds the fixture tree for the system tests: a copy of /etc with fixture
accounts and administrator files, an empty wtmp, home directories and an
anonymous area.

usage: fixture.py DIR
"""
import os
import shutil
import subprocess
import sys

PASSWORD = "s3cret"


def hash_password(password, method="sha-512", salt="saltsalt"):
    return subprocess.run(["mkpasswd", "-m", method, "-S", salt, password] if salt else
                          ["mkpasswd", "-m", method, password],
                          check=True, capture_output=True, text=True).stdout.strip()


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def build(top):
    etc = os.path.join(top, "etc")
    if os.path.exists(etc):
        shutil.rmtree(etc)
    subprocess.run(["cp", "-a", "/etc", etc], check=True)
    log = os.path.join(top, "log")
    os.makedirs(log, exist_ok=True)
    write(os.path.join(log, "wtmp"), "", 0o664)
    home = os.path.join(top, "home")
    anon = os.path.join(top, "srv", "ftp")
    for d in ("alice", "carol", "dave", "erin"):
        os.makedirs(os.path.join(home, d), exist_ok=True)
    os.makedirs(os.path.join(anon, "pub"), exist_ok=True)
    os.makedirs(os.path.join(anon, "incoming"), exist_ok=True)
    write(os.path.join(anon, "pub", "hello.txt"), "Hello from the anonymous area\n")
    write(os.path.join(anon, "welcome.txt"), "anonymous welcome file\n")

    sha = hash_password(PASSWORD)
    yes = hash_password(PASSWORD, "yescrypt", None)
    # alice: SHA-512, listed in ftpchroot. carol: yescrypt. bob: bad shell.
    # dave: home directory missing. erin: empty shell field. root/bob in ftpusers.
    passwd = [
        "root:x:0:0:root:/root:/bin/bash",
        "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin",
        "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin",
        f"alice:x:2001:2001:Alice:{home}/alice:/bin/bash",
        f"bob:x:2002:2002:Bob badshell:{home}/alice:/bin/false",
        f"ftp:x:2003:2003:anon:{anon}:/usr/sbin/nologin",
        f"carol:x:2004:2004:Carol:{home}/carol:/bin/sh",
        f"dave:x:2005:2005:Dave:{home}/missing:/bin/bash",
        f"erin:x:2006:2006:Erin:{home}/erin:",
    ]
    shadow = [
        "root:*:19000:0:99999:7:::",
        "daemon:*:19000:0:99999:7:::",
        "nobody:*:19000:0:99999:7:::",
        f"alice:{sha}:19000:0:99999:7:::",
        f"bob:{sha}:19000:0:99999:7:::",
        "ftp:*:19000:0:99999:7:::",
        f"carol:{yes}:19000:0:99999:7:::",
        f"dave:{sha}:19000:0:99999:7:::",
        f"erin:{sha}:19000:0:99999:7:::",
    ]
    group = [
        "root:x:0:", "shadow:x:42:", "nogroup:x:65534:", "alice:x:2001:", "bob:x:2002:",
        "ftp:x:2003:", "carol:x:2004:", "dave:x:2005:", "erin:x:2006:", "staff:x:2100:carol",
    ]
    write(os.path.join(etc, "passwd"), "\n".join(passwd) + "\n")
    write(os.path.join(etc, "shadow"), "\n".join(shadow) + "\n", 0o640)
    write(os.path.join(etc, "group"), "\n".join(group) + "\n")
    write(os.path.join(etc, "gshadow"), "".join(g.split(":")[0] + ":!::\n" for g in group), 0o640)
    write(os.path.join(etc, "shells"), "/bin/sh\n/bin/bash\n/usr/bin/bash\n")
    write(os.path.join(etc, "ftpusers"), "root\nbob\n")
    write(os.path.join(etc, "ftpchroot"), "alice\n")
    write(os.path.join(etc, "hosts"), "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost\n")
    for name in ("ftpwelcome", "motd", "nologin"):
        path = os.path.join(etc, name)
        if os.path.exists(path):
            os.unlink(path)
    nss = os.path.join(etc, "nsswitch.conf")
    lines = []
    for line in open(nss):
        key = line.split(":")[0].strip()
        lines.append(f"{key}: files\n" if key in ("passwd", "group", "shadow", "gshadow") else line)
    write(nss, "".join(lines))
    for account, uid in (("alice", 2001), ("carol", 2004), ("erin", 2006)):
        os.chown(os.path.join(home, account), uid, uid)
    os.chown(os.path.join(anon, "incoming"), 2003, 2003)


if __name__ == "__main__":
    build(sys.argv[1])
