"""Shared fixtures for the end-to-end tests: they drive the built binary.

Every run gets its own working directory, HOME and (unless a test passes
config_path=None) configuration directory inside the test's tmp_path, and
the development-mode switch so that any state the program writes lands in
tmp_path too, never in the system state directory.
"""

import os
import pathlib
import re
import stat
import subprocess
from dataclasses import dataclass

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
BINARY = pathlib.Path(os.environ.get("KORVID_BIN") or REPO / "build" / "dev" / "korvidhelper")

VERSION = "26.10.29.1"
SYSLOG_WARNING = (
    "[WARNING] Failed to connect to syslog. Logging only to stderr: Unix syslog delivery error\n"
)
REQUIRED_MARKER = "\x1b[33;1m(REQUIRED)\x1b[0m"
LEVEL_COLOURS = {"DEBUG": "35", "INFO": "34", "WARN": "33", "ERROR": "31"}
# One line that the logger writes to standard error in debug mode.
STDERR_LOG_LINE = re.compile(
    r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\t\x1b\[(\d+)m(DEBUG|INFO|WARN|ERROR)\x1b\[0m\t(.*)"
)

# Enough for a login attempt with every required flag and nothing to find.
AUTHORIZE_ARGS = (
    "authorize", "--test",
    "-u", "root", "-h", "/nonexistent-home", "-t", "ssh-ed25519",
    "-f", "SHA256:x", "-k", "AAAA", "--user-id", "0",
)


def syslog_socket_present():
    for path in ("/dev/log", "/var/run/syslog", "/var/run/log"):
        try:
            if stat.S_ISSOCK(os.stat(path).st_mode):
                return True
        except OSError:
            pass
    return False


@pytest.fixture
def no_syslog():
    """For tests whose expected standard output includes the syslog warning."""
    if syslog_socket_present():
        pytest.skip("a local syslog socket exists, so the program does not print its warning")


@dataclass
class Run:
    status: int
    stdout: str
    stderr: str
    stdout_bytes: bytes
    stderr_bytes: bytes

    def stderr_log_lines(self):
        """Parsed debug-mode log lines of standard error as (time, colour, level, message)."""
        return [m.groups() for m in map(STDERR_LOG_LINE.fullmatch, self.stderr.splitlines()) if m]

    def log_messages(self, level=None):
        return [msg for (_, _, lvl, msg) in self.stderr_log_lines() if level in (None, lvl)]


@pytest.fixture
def config_dir(tmp_path):
    """The configuration directory handed to every run by default; empty until a test writes to it."""
    d = tmp_path / "cfg"
    d.mkdir()
    return d


@pytest.fixture
def run(tmp_path, config_dir):
    """run(*args, config_path=..., env=..., cwd=..., umask=..., timeout=...) -> Run.

    Arguments may be str or bytes. --config-path is appended after the
    arguments unless config_path is None.
    """
    home = tmp_path / "home"
    home.mkdir()
    workdir = tmp_path / "wd"
    workdir.mkdir()

    def runner(*args, config_path=config_dir, env=None, cwd=workdir, umask=None, timeout=60):
        if not BINARY.is_file():
            pytest.fail(f"binary not built: {BINARY} (set KORVID_BIN)")
        argv = [os.fsencode(BINARY)] + [os.fsencode(a) if isinstance(a, (str, pathlib.Path)) else a
                                        for a in args]
        if config_path is not None:
            argv += [b"--config-path", os.fsencode(config_path)]
        child_env = dict(os.environ)
        child_env.update({"HOME": str(home), "mode": "dev"})
        child_env.update(env or {})
        preexec = (lambda: os.umask(umask)) if umask is not None else None
        proc = subprocess.run(
            argv, stdin=subprocess.DEVNULL, capture_output=True, cwd=cwd,
            env=child_env, preexec_fn=preexec, timeout=timeout,
        )
        return Run(
            status=proc.returncode,
            stdout=proc.stdout.decode("utf-8", "surrogateescape"),
            stderr=proc.stderr.decode("utf-8", "surrogateescape"),
            stdout_bytes=proc.stdout,
            stderr_bytes=proc.stderr,
        )

    return runner


def write_config(directory, text, name="config.yml"):
    path = pathlib.Path(directory) / name
    path.write_text(text)
    return path
