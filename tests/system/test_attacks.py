"""Attacks that must be refused: names told apart by their replies or by
the time PASS takes, passwords that reach the log, escapes from a changed
root through the commands that write, format directives in arguments,
huge lines and Telnet floods, patterns built to exhaust the server, third
party and privileged data ports, a passive port taken from another address,
and descriptors a lister child could inherit.

Covered elsewhere and not repeated here: PORT/EPRT/LPRT bounce and port
refusals (test_ports.py::test_active_commands_on_ipv4/_ipv6/_ipv4_mapped,
test_data_connection.py::test_bounce_destination_is_never_connected), port
theft over IPv4 (test_data_connection.py::
test_connection_from_another_host_is_refused), reading and listing escapes
(test_login_identity.py::test_confined_logins_stay_inside,
test_confined_retrieval_through_links_fails,
test_filecmd_confinement.py::test_listings_stay_inside_the_changed_root),
exhausting LIST/NLST/STAT patterns (test_filecmd_confinement.py::
test_exhausting_patterns_are_answered_at_once), the same replies to USER in
RFC 2577 mode (test_login.py::test_rfc2577_mode_answers_refused_and_missing_
names_like_real_ones), passwords kept out of replies and the debug log
(test_login.py::test_password_never_reaches_log_or_reply,
test_grammar.py::test_debug_mode_echoes_commands_and_replies), and the
descriptors of a lister started by a super-server session
(test_list.py::test_lister_child_holds_no_session_descriptor).
"""
import time

import pytest

from robust_support import medians

SHADOW_FIELDS = ":19000:0:99999:7:::"
FAILURE_FLOOR = 0.1  # seconds from a PASS to its failure reply, at least


# ---------------------------------------------------------------- user enumeration

@pytest.fixture
def look_alikes(etc_file):
    """Accounts that must all fail at PASS like carol with a wrong password:
    carol's yescrypt hash (or a locked or dropped form of it) and alice's
    SHA-512 hash, a hundred times cheaper to check, under every way of
    failing; and a missing name, which costs the stand-in yescrypt."""
    shadow = open("/etc/shadow").read()
    yescrypt = shadow.split("carol:")[1].split(":")[0]
    sha512 = shadow.split("alice:")[1].split(":")[0]
    assert yescrypt.startswith("$y$") and sha512.startswith("$6$")
    accounts = {
        "yrefused": (yescrypt, "/bin/sh", SHADOW_FIELDS),          # listed in ftpusers
        "yshell": (yescrypt, "/bin/false", SHADOW_FIELDS),         # shell not in the list
        "yexpired": (yescrypt, "/bin/sh", ":19000:0:99999:7::1:"),  # the hash is dropped
        "ylocked": ("!" + yescrypt, "/bin/sh", SHADOW_FIELDS),     # usermod -L
        "ystar": ("*", "/bin/sh", SHADOW_FIELDS),                  # like root and daemon
        "srefused": (sha512, "/bin/sh", SHADOW_FIELDS),            # SHA-512, listed in ftpusers
        "sshell": (sha512, "/bin/false", SHADOW_FIELDS),           # SHA-512, refused shell
    }
    passwd = open("/etc/passwd").read()
    home = passwd.split("carol:")[1].split(":")[4]
    etc_file("passwd", passwd + "".join(f"{n}:x:2004:2004::{home}:{shell}\n" for n, (_, shell, _) in accounts.items()))
    etc_file("shadow", shadow + "".join(f"{n}:{h}{rest}\n" for n, (h, _, rest) in accounts.items()), 0o640)
    etc_file("ftpusers", open("/etc/ftpusers").read() + "yrefused\nsrefused\n")
    return ["carol", "alice"] + list(accounts) + ["ynosuch"]


def timed_pass(server, name, password="wrong-guess"):
    """(USER time, PASS time, the two replies) from a fresh connection."""
    control = server.connect()
    started = time.perf_counter()
    user_reply = control.command(f"USER {name}").raw
    user_time = time.perf_counter() - started
    started = time.perf_counter()
    pass_reply = control.command(f"PASS {password}").raw
    pass_time = time.perf_counter() - started
    control.close()
    return user_time, pass_time, {user_reply, pass_reply}


def test_pass_costs_the_same_for_every_kind_of_account_and_hash(wharfd, look_alikes):
    server = wharfd()
    user_times = {}
    replies = {}

    def attempt(name):
        user_time, pass_time, got = timed_pass(server, name)
        user_times.setdefault(name, []).append(user_time)
        replies.setdefault(name, set()).update(got)
        return pass_time

    pass_medians, samples = medians(look_alikes, 7, attempt)
    report = {name: f"{m * 1000:.1f} ms" for name, m in pass_medians.items()}
    print("median PASS time:", report)
    # The same words for all ...
    for name in look_alikes:
        assert replies[name] == {f"331 Password required for {name}.\r\n".encode(), b"530 Login incorrect.\r\n"}, name
    # ... at the same time: none before the floor, whatever its hash costs.
    assert min(pass_medians.values()) >= FAILURE_FLOOR, report
    assert max(pass_medians.values()) - min(pass_medians.values()) < 0.005, report
    user_medians = {name: sorted(t)[len(t) // 2] for name, t in user_times.items()}
    assert max(user_medians.values()) - min(user_medians.values()) < 0.005, user_medians


@pytest.mark.slow
def test_fail_delay_slows_every_failed_guess_and_no_login(wharfd):
    server = wharfd("--fail-delay=0.4")
    for name in ("carol", "alice", "nosuch", "bob"):
        _, spent, got = timed_pass(server, name)
        assert b"530 Login incorrect.\r\n" in got
        assert FAILURE_FLOOR + 0.4 <= spent < 2 * FAILURE_FLOOR + 0.4 + 0.1, (name, spent)
    _, spent, got = timed_pass(server, "carol", "s3cret")
    assert b"230 User carol logged in.\r\n" in got and spent < FAILURE_FLOOR, spent
