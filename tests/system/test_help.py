"""HELP, SITE HELP, FEAT and OPTS, byte for byte."""
import pytest

LISTING = [
    "   USER    QUIT    STOR    ABOR    SITE    XPWD    MLFL*   EPRT    CONF*",
    "   PASS    PORT    STOU    DELE    SYST    XCUP    MAIL*   EPSV    ENC*",
    "   ACCT*   PASV    APPE    RMD     STAT    XCWD    MSND*   LPRT    MIC*",
    "   CWD     TYPE    ALLO    MKD     HELP    FEAT    MSOM*   LPSV    PBSZ*",
    "   CDUP    STRU    REST    PWD     NOOP    OPTS    MSAM*   ADAT*   PROT*",
    "   SMNT*   MODE    RNFR    LIST    XMKD    SIZE    MRSQ*   AUTH*",
    "   REIN*   RETR    RNTO    NLST    XRMD    MDTM    MRCP*   CCC*",
]


def test_help_lists_the_command_table(control):
    host = control.greeting.text.split(" FTP server")[0]
    r = control.command("HELP")
    expected = ("214- The following commands are recognized (* =>'s unimplemented).\r\n"
                + "".join(line + "\r\n" for line in LISTING)
                + f"214 Direct comments to ftp-bugs@{host}.\r\n")
    assert r.raw.decode() == expected


@pytest.mark.parametrize("line", ["HELP SITE", "HELP SITE ", "SITE HELP", "help site"])
def test_site_listing(control, line):
    host = control.greeting.text.split(" FTP server")[0]
    assert control.command(line).raw.decode() == (
        "214- The following SITE commands are recognized (* =>'s unimplemented).\r\n"
        "   CHMOD   HELP    IDLE    UMASK \r\n"
        f"214 Direct comments to ftp-bugs@{host}.\r\n")


@pytest.mark.parametrize("line,reply", [
    ("HELP user", "214 Syntax: USER <sp> username"),
    ("HELP NOOP", "214 Syntax: NOOP "),
    ("HELP TYPE", "214 Syntax: TYPE <sp> [ A | E | I | L ]"),
    ("HELP xmkd", "214 Syntax: XMKD <sp> path-name"),
    ("HELP REIN", "214 REIN    \t(reinitialize server state); unimplemented."),
    ("HELP ccc", "214 CCC     \t(clear command channel); unimplemented."),
    ("HELP SITE CHMOD", "214 Syntax: SITE CHMOD <sp> mode <sp> file-name"),
    ("HELP SITEX", "502 Unknown command X."),
    ("HELP frob", "502 Unknown command FROB."),
    ("HELP %s%n", "502 Unknown command %S%N."),
    ("SITE HELP IDLE", "214 Syntax: SITE IDLE [ <sp> maximum-idle-time ]"),
    ("SITE HELP umask", "214 Syntax: SITE UMASK [ <sp> umask ]"),
    ("SITE HELP USER", "502 Unknown command USER."),
])
def test_help_for_one_word(control, line, reply):
    assert control.command(line).raw.decode() == reply + "\r\n"
