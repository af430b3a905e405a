#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets from what the tests send.

The control target's seeds are the command lines found in the system tests
(string literals whose first word is a command of the command table,
f-string fields filled with a digit) and the byte strings the unit tests
send over their control socketpair. Each seed is one session: a state byte
(see fuzz_control.cpp), then the lines. The go and the hand-over get
messages encoded as the monitor and a serving process encode them; the
other targets get a few hand-made seeds in their own layout.

usage: tests/fuzz/make_seeds.py   (rewrites tests/fuzz/corpus/)
"""
import ast
import hashlib
import pathlib
import re
import shutil
import struct

top = pathlib.Path(__file__).resolve().parents[2]
corpus = top / "tests" / "fuzz" / "corpus"

words = set(re.findall(r'\{"([A-Z]+)", T::', (top / "src/command/command_table.cpp").read_text()))


def rendered(node):
    """The text of a str/bytes literal or f-string, fields as '1'."""
    if isinstance(node, ast.Constant) and isinstance(node.value, (str, bytes)):
        v = node.value
        return v.encode("latin-1", "replace") if isinstance(v, str) else v
    if isinstance(node, ast.JoinedStr):
        out = b""
        for part in node.values:
            if isinstance(part, ast.Constant):
                out += part.value.encode("latin-1", "replace")
            else:
                out += b"1"
        return out
    return None


def command_lines(text):
    for line in re.split(rb"\r?\n", text):
        head = line.split(b" ", 1)[0].upper()
        if head.decode("latin-1") in words and len(line) < 600:
            yield line


def python_sequences(path):
    """Per test function, its command lines in source order."""
    tree = ast.parse(path.read_text())
    for func in ast.walk(tree):
        if not isinstance(func, ast.FunctionDef):
            continue
        lines = []
        for node in ast.walk(func):
            if isinstance(node, ast.Call) and getattr(node.func, "attr", None) == "login":
                args = [rendered(a) for a in node.args[:2]]
                if len(args) == 2 and all(args):
                    lines += [b"USER " + args[0], b"PASS " + args[1]]
                continue
            text = rendered(node)
            if text:
                lines.extend(command_lines(text))
        if lines:
            yield lines


def c_literals(path):
    """The concatenated string literals passed to client_sends."""
    source = path.read_text(errors="replace")
    for call in re.findall(r"client_sends\(((?:\s*\"(?:[^\"\\]|\\.)*\")+)\s*\)", source):
        parts = re.findall(r"\"((?:[^\"\\]|\\.)*)\"", call)
        raw = "".join(parts)
        yield raw.encode("latin-1").decode("unicode_escape").encode("latin-1")


def write(target, data):
    directory = corpus / target
    directory.mkdir(parents=True, exist_ok=True)
    (directory / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)


def control_seeds():
    for path in sorted((top / "tests/system").glob("test_*.py")):
        for lines in python_sequences(path):
            session = b"".join(line + b"\r\n" for line in lines[:40])
            logs_in = any(line.upper().startswith(b"PASS") for line in lines)
            write("control", b"\x00" + session)  # fresh: logs in through the real code
            if not logs_in:
                write("control", b"\x01" + session)  # the logged-in fixture
    for path in sorted((top / "tests/unit").glob("*.cpp")):
        for data in c_literals(path):
            if data:
                write("control", b"\x00" + data)
                write("control", b"\x01" + data)
    # Each fixture state with the other address families, over a few lines
    # that reach the data channel.
    lines = b"PORT 192,0,2,2,200,10\r\nEPRT |2|2001:db8::2|5000|\r\nLPRT 6,16,32,1,13,184,0,0,0,0,0,0,0,0,0,0,0,2,2,19,136\r\nPASV\r\nEPSV\r\nLPSV\r\nLIST\r\nRETR readme\r\nSTOR incoming/x\r\nSTAT pub\r\nNLST -l\r\n"
    for flags in (0x01, 0x05, 0x09, 0x02, 0x31, 0x41):
        write("control", bytes([flags]) + lines)
    # TLS configured and the control connection protected: the RFC 4217
    # commands in and out of order, then the data channel under PROT P.
    tls = b"AUTH TLS\r\nPROT P\r\nPBSZ 1x\r\nPBSZ 0\r\nPROT S\r\nPROT C\r\nPROT P\r\nFEAT\r\nHELP PBSZ\r\nUSER ftp\r\nPASV\r\nLIST\r\nRETR readme\r\nSTOR incoming/x\r\nNLST\r\n"
    for flags in (0x80, 0x81, 0x83, 0xc1):
        write("control", bytes([flags]) + tls)


def number(value):
    return struct.pack("<q", value)


def text(value):
    return number(len(value)) + value


def channel_seeds():
    """The go and the hand-over as privsep/messages.cpp and handover.cpp
    encode them: a type byte, then 64-bit numbers and counted texts."""
    go_type, handover_type = 5, 31
    for name, method, guest, message in ((b"carol", 0, 0, None), (b"ftp", 0, 1, b"Guest login ok"),
                                         (b"mapped-by-pam", 2, 0, b"PAM says hello")):
        credentials = b"".join(text(t) for t in (name, b"/", b"/home/" + name, b"/bin/sh", b"192.0.2.2"))
        credentials += number(1 if message else 0) + text(message or b"") + text(b"guest@" if guest else b"")
        credentials += b"".join(number(n) for n in (2004, 2004, guest, 0, 1, 0, 0, method))
        write("go", bytes([go_type]) + credentials + text(b"ftp4242"))
    address = bytes(128) + number(0)
    for passive, unread, rename in ((0, b"", None), (1, b"NOOP\r\nPWD\r\n", b"old-name")):
        state = b"".join(number(n) for n in (900, 2, 3, 1, 1 - passive, 0, passive)) + address + address
        state += b"carol".ljust(10, b"\0") + b"ABOR".ljust(8, b"\0")
        state += number(1 if rename else 0) + text(rename or b"")
        state += b"".join(number(n) for n in (0, 1, 1, 1)) + text(b"") + text(unread)
        write("handover", bytes([1 + passive, handover_type]) + state)


def main():
    if corpus.exists():
        for child in corpus.iterdir():
            if child.name in ("control", "go", "handover"):
                shutil.rmtree(child)
    control_seeds()
    channel_seeds()


if __name__ == "__main__":
    main()
