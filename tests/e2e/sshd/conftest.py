"""Fixtures for the logins through the real sshd.

One sshd and one installation serve the whole session; every test gets a
fresh account, an empty state directory and its own configuration file. When
a test fails, its report carries sshd's lines for that test and the
program's log.
"""

import json
import os
import pathlib
import shutil
import tempfile

import pytest

from . import harness
from .harness import STATE_DIR, UNREACHABLE, Account, Installation, KeyMaker, Machine, Sshd


@pytest.fixture(scope="session")
def machine():
    if os.geteuid() != 0:
        pytest.skip("logins through sshd need root (accounts, sshd, the system state directory)")
    for tool in (harness.SSHD, harness.SSH, harness.SSH_KEYGEN):
        if not os.access(tool, os.X_OK):
            pytest.fail(f"{tool} is missing (Debian openssh-server and openssh-client)")
    m = Machine()
    # Two sessions at once (two build trees, say) would share the state
    # directory and /run/sshd; the second waits for the first.
    m.hold_session_lock()
    m.keep_login_records()
    m.keep_account_files()
    m.make_dir_if_missing(harness.PRIVSEP_DIR, 0o755)
    m.remove_if_created(pathlib.Path(os.path.expanduser("~root")) / ".ssh")
    # The program creates the state directory itself; whatever it creates goes again.
    m.remove_if_created(highest_missing(STATE_DIR))
    m.move_aside(STATE_DIR)
    yield m
    problems = m.restore()
    if problems:
        pytest.fail("cleaning up after the sshd logins failed:\n" + "\n".join(problems))


def highest_missing(path):
    path = pathlib.Path(path)
    while not path.parent.exists():
        path = path.parent
    return path


@pytest.fixture(scope="session")
def installation(machine):
    if not harness.BINARY.is_file():
        pytest.fail(f"binary not built: {harness.BINARY} (set KORVID_BIN)")
    return Installation.create(machine)


@pytest.fixture(scope="session")
def client_dir(machine):
    """The client's keys and known_hosts files; gone with the session, private keys included."""
    d = pathlib.Path(tempfile.mkdtemp(prefix="korvid-e2e-client."))
    machine.on_restore(lambda: shutil.rmtree(d), f"remove {d}")
    return d


@pytest.fixture(scope="session")
def keys(client_dir):
    return KeyMaker(client_dir / "keys")


@pytest.fixture(scope="session")
def sshd(installation, client_dir):
    workdir = installation.root / "sshd"
    workdir.mkdir(mode=0o700)
    command = (f"{installation.binary} {harness.AUTHORIZED_KEYS_COMMAND_ARGS}"
               f" --config-path {installation.config_dir}")
    server = Sshd(workdir, command, client_dir).start()
    yield server
    server.stop()


class Rig:
    """One test's view: its account, the program's configuration, logins."""

    def __init__(self, machine, installation, sshd, keys, workdir):
        self.machine = machine
        self.installation = installation
        self.sshd = sshd
        self.keys = keys
        self.workdir = workdir
        self.log_mark = sshd.log_mark()
        self.accounts = []
        self.servers = []
        self.account = self.new_account()
        self.configure()

    def new_account(self):
        account = Account.create(self.machine)
        self.accounts.append(account)
        return account

    def configure(self, api_host=UNREACHABLE, **values):
        """Writes config.yml: the log file, debug mode, api-host and the given keys."""
        entries = {"api-host": api_host, "log": str(self.installation.log_file), "debug": True}
        entries.update({k.replace("__", "."): v for k, v in values.items()})
        lines = []
        for key, value in entries.items():
            if value is None:
                continue
            text = ("true" if value else "false") if isinstance(value, bool) else (
                str(value) if isinstance(value, int) else json.dumps(value))
            lines.append(f"{key}: {text}")
        self.installation.write_config("\n".join(lines) + "\n")

    def start_server(self):
        if not harness.REFSERVER.is_file():
            pytest.fail(f"the reference server {harness.REFSERVER} is missing")
        server = harness.RefServer(self.workdir / f"refserver{len(self.servers)}").start()
        self.servers.append(server)
        return server

    def login(self, key, account=None, **kw):
        return self.sshd.login(account or self.account, key, **kw)

    def sshd_log(self):
        """sshd's log since the test began; in debug mode it holds every line the program logged."""
        return self.sshd.log_since(self.log_mark)

    def report(self):
        parts = []
        if not self.sshd.running():
            parts.append("sshd is no longer running")
        parts.append(harness.relevant_sshd_lines(self.sshd_log()))
        entries = self.installation.program_log()
        parts.append("--- korvidhelper log file (last run) ---")
        parts.extend(f"{level} {message}" for level, message in entries)
        for server in self.servers:
            parts.append(f"--- reference server ---\n{server.report()}")
        return "\n".join(parts)


@pytest.fixture
def rig(machine, installation, sshd, keys, client_dir):
    if not sshd.running():
        pytest.fail("sshd has stopped; see the earlier failures")
    shutil.rmtree(STATE_DIR, ignore_errors=True)
    workdir = pathlib.Path(tempfile.mkdtemp(dir=client_dir, prefix="test."))
    r = Rig(machine, installation, sshd, keys, workdir)
    yield r
    for server in r.servers:
        server.stop()
    for account in r.accounts:
        harness.delete_account(account.name)
    shutil.rmtree(STATE_DIR, ignore_errors=True)
    shutil.rmtree(workdir)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when != "call" or not report.failed:
        return
    r = getattr(item, "funcargs", {}).get("rig")
    if r is not None:
        try:
            report.sections.append(("sshd and korvidhelper logs", r.report()))
        except Exception as exc:  # the report must not hide the failure itself
            report.sections.append(("sshd and korvidhelper logs", f"unavailable: {exc}"))
