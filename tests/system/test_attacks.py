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

from robust_support import elapsed, medians

SHADOW_FIELDS = ":19000:0:99999:7:::"


# ---------------------------------------------------------------- user enumeration

@pytest.fixture
def look_alikes(etc_file):
    """Accounts that must all fail at PASS like carol with a wrong password,
    each with carol's yescrypt hash (or a locked or dropped form of it), so
    that the comparison is between like costs."""
    yescrypt = open("/etc/shadow").read().split("carol:")[1].split(":")[0]
    assert yescrypt.startswith("$y$")
    accounts = {
        "yrefused": (yescrypt, "/bin/sh", SHADOW_FIELDS),          # listed in ftpusers
        "yshell": (yescrypt, "/bin/false", SHADOW_FIELDS),         # shell not in the list
        "yexpired": (yescrypt, "/bin/sh", ":19000:0:99999:7::1:"),  # the hash is dropped
        "ylocked": ("!" + yescrypt, "/bin/sh", SHADOW_FIELDS),     # usermod -L
        "ystar": ("*", "/bin/sh", SHADOW_FIELDS),                  # like root and daemon
    }
    passwd = open("/etc/passwd").read()
    shadow = open("/etc/shadow").read()
    home = passwd.split("carol:")[1].split(":")[4]
    etc_file("passwd", passwd + "".join(f"{n}:x:2004:2004::{home}:{shell}\n" for n, (_, shell, _) in accounts.items()))
    etc_file("shadow", shadow + "".join(f"{n}:{h}{rest}\n" for n, (h, _, rest) in accounts.items()), 0o640)
    etc_file("ftpusers", open("/etc/ftpusers").read() + "yrefused\n")
    return ["carol"] + list(accounts) + ["ynosuch"]


def test_pass_costs_the_same_for_existing_refused_locked_and_missing_names(wharfd, look_alikes):
    server = wharfd()
    user_times = {}

    def attempt(name):
        control = server.connect()
        user_time = elapsed(lambda: replies.setdefault(name, set()).add(control.command(f"USER {name}").raw))
        user_times.setdefault(name, []).append(user_time)
        start = time.perf_counter()
        reply = control.command("PASS wrong-guess")
        spent = time.perf_counter() - start
        replies[name].add(reply.raw)
        control.close()
        return spent

    replies = {}
    pass_medians, samples = medians(look_alikes, 7, attempt)
    reference = pass_medians["carol"]
    report = {name: f"{m * 1000:.1f} ms" for name, m in pass_medians.items()}
    print("median PASS time:", report)
    # The same words for all ...
    for name in look_alikes:
        assert replies[name] == {f"331 Password required for {name}.\r\n".encode(), b"530 Login incorrect.\r\n"}, name
    # ... and the same work: one yescrypt each.
    assert reference > 0.002, report            # a yescrypt costs milliseconds
    slower_or_faster = {name: report[name] for name, m in pass_medians.items()
                        if abs(m - reference) > 0.35 * reference + 0.002}
    assert slower_or_faster == {}, report
    user_medians = {name: sorted(t)[len(t) // 2] for name, t in user_times.items()}
    assert max(user_medians.values()) - min(user_medians.values()) < 0.005, user_medians
