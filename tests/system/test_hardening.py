"""The shipped binary is built hardened: a position-independent executable,
full RELRO (relocations read-only and every symbol bound at start-up), a
non-executable stack, stack protectors and fortified libc calls.

Sanitizer and fuzzing builds trade these for instrumentation and are not
checked.
"""
import os
import re
import subprocess

import pytest

from conftest import BUILD, WHARFD


def cache_value(name):
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as cache:
            for line in cache:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return ""


pytestmark = pytest.mark.skipif(
    cache_value("WHARFD_SANITIZE") == "ON" or cache_value("WHARFD_FUZZ") == "ON",
    reason="sanitizer and fuzzing builds are not hardened")


def readelf(*options):
    done = subprocess.run(["readelf", "-W", *options, WHARFD], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture(scope="module")
def elf():
    return {
        "header": readelf("-h"),
        "dynamic": readelf("-d"),
        "segments": readelf("-l"),
        "symbols": readelf("--dyn-syms"),
    }


def imported(elf):
    """Names of the undefined dynamic symbols, without versions."""
    names = set()
    for line in elf["symbols"].splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[6] == "UND":
            names.add(fields[7].split("@")[0])
    return names


def test_position_independent_executable(elf):
    assert re.search(r"Type:\s+DYN", elf["header"])
    assert re.search(r"FLAGS_1\).*\bPIE\b", elf["dynamic"])
    assert "TEXTREL" not in elf["dynamic"]


def test_full_relro(elf):
    assert re.search(r"^\s*GNU_RELRO\b", elf["segments"], re.M)
    # -z now: BIND_NOW in FLAGS, or NOW in FLAGS_1.
    assert re.search(r"\(FLAGS\).*\bBIND_NOW\b", elf["dynamic"]) or re.search(r"FLAGS_1\).*\bNOW\b", elf["dynamic"])


def test_stack_not_executable(elf):
    stack = re.search(r"^\s*GNU_STACK\s.*$", elf["segments"], re.M)
    assert stack, "no GNU_STACK header: the stack would be executable"
    assert not re.search(r"\bRWE\s", stack.group(0))


def test_stack_protector(elf):
    assert "__stack_chk_fail" in imported(elf)


@pytest.mark.skipif(cache_value("CMAKE_BUILD_TYPE") == "Debug", reason="_FORTIFY_SOURCE needs optimisation")
def test_fortified_libc_calls(elf):
    checked = sorted(name for name in imported(elf) if re.fullmatch(r"__\w+_chk", name) and name != "__stack_chk_fail")
    # The server formats replies and log lines with snprintf and syslog;
    # fortified, those become their checking forms.
    assert {"__snprintf_chk", "__syslog_chk"} <= set(checked), checked
