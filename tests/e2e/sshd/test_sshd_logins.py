"""Real logins: OpenSSH's sshd runs the installed korvidhelper as its
AuthorizedKeysCommand and OpenSSH's ssh logs in with keys and certificates
made by ssh-keygen. sshd looks at no authorized_keys file of its own, so
whatever it accepts, the program printed.
"""

import os

import pytest

from . import harness
from .harness import KEY_KINDS, Sshd, auth_lines_of


def expect_accepted(login, key_text):
    assert login.accepted, f"login refused (status {login.status}): {login.stderr}"
    assert auth_lines_of(login) == [f"publickey {key_text}"]


def expect_refused(login):
    assert login.refused, f"expected a refused login, got status {login.status}: {login.stderr}"
    assert auth_lines_of(login) is None


class TestRig:
    """The rig itself, with a stand-in command, so that a broken machine is not blamed on the program."""

    @pytest.fixture
    def standin(self, installation, client_dir):
        out = installation.config_dir / "standin.out"
        script = installation.root / "bin" / "standin"
        script.write_text(f'#!/bin/sh\necho "standin stderr for $1" >&2\ncat {out}\n')
        os.chmod(script, 0o755)
        workdir = installation.root / "sshd-standin"
        workdir.mkdir(mode=0o700, exist_ok=True)
        server = Sshd(workdir, f"{script} %u", client_dir).start()
        yield server, out
        server.stop()

    def test_sshd_accepts_exactly_the_line_the_command_prints(self, rig, standin):
        server, out = standin
        mine = rig.keys.new("ed25519", "rig-mine")
        other = rig.keys.new("ed25519", "rig-other")
        out.write_text(mine.public_line + "\n")
        mark = server.log_mark()
        expect_accepted(server.login(rig.account, mine), mine.public)
        expect_refused(server.login(rig.account, other))
        log = server.log_since(mark)
        assert f"Accepted publickey for {rig.account.name}" in log
        # The command's standard error lands in sshd's log: the program's debug
        # lines are read from there.
        assert f"standin stderr for {rig.account.name}" in log
