"""`authenticate` as an administrator runs it: the password flow with flags,
at a real pseudo-terminal and without a terminal, and the device flow, all
against the reference server. Every run is checked for leaked passwords and
tokens (see korvid_support)."""

import json
import os
import select
import termios
import time
import urllib.parse

import pytest

from korvid_support import SECRET_FILE, SUCCESS_LINE, host, pki, red, server  # noqa: F401
from refserver import DEVICE, PASSWORD, TOKEN

CYAN, YELLOW, RESET = "\x1b[36m[INFO] ", "\x1b[33m", "\x1b[0m"


def requests(server, path):
    return [rq for rq in server.requests if rq.path == path]


def test_user_and_password_flags_enrol_the_host(host, server):
    host.configure(server)
    r = host.run("authenticate", "-u", "admin", "-p", "s3cret")
    assert (r.status, r.keys) == (0, SUCCESS_LINE)
    assert "Authenticating with username and password." in r.messages("INFO")
    (rq,) = requests(server, PASSWORD)
    body = json.loads(rq.body)
    assert (body["username"], body["password"]) == ("admin", "s3cret")
    grant = host.grant()  # decrypts with the host's agent ID
    assert grant["access_token"] in server.state.issued
    assert grant["refresh_token"] in server.state.refresh_tokens
    assert (host.state / SECRET_FILE).stat().st_mode & 0o777 == 0o600


@pytest.mark.parametrize("password, api_host, line", [
    ("wrong-password", None, "Username/password combination not valid"),
    ("s3cret", "127.0.0.1:1", "Authentication Failed"),
], ids=["wrong-password", "server-down"])
def test_failed_password_flow_is_a_red_line_and_status_0(host, server, password, api_host, line):
    host.secrets.add(password)
    host.configure(api_host or server)
    host.watch(server)
    r = host.run("authenticate", "-u", "admin", "-p", password)
    assert (r.status, r.keys) == (0, red(line))
    failures = [m for m in r.messages("ERROR") if m.startswith("Failed to authenticate: ")]
    assert len(failures) == 1, r.messages()
    if api_host is None:
        assert failures[0] == "Failed to authenticate: username/password combination not valid"
    assert not (host.state / SECRET_FILE).exists()


@pytest.mark.parametrize("stdin", [None, b"s3cret\n"], ids=["dev-null", "pipe-holding-a-password"])
def test_password_prompt_without_a_terminal_exits_1(host, server, stdin):
    host.configure(server)
    r = host.run("authenticate", "-u", "admin", input=stdin) if stdin else host.run("authenticate", "-u", "admin")
    assert r.status == 1
    head = "Enter password:" + red("\nFailed to read password:\n")
    assert r.keys.startswith(head), r.keys
    reason = r.keys[len(head):]
    assert reason.startswith("\x1b[31m[ERROR] ") and reason.endswith("\x1b[0m\n") and reason.count("\n") == 1
    assert len(reason) > len(red("")), reason
    assert [ln for ln in r.stderr.splitlines() if ln.startswith("Error: ")], r.stderr
    assert requests(server, PASSWORD) == []
    assert not (host.state / SECRET_FILE).exists()


class Terminal:
    """The administrator's side of a pseudo-terminal."""

    def __init__(self, fd):
        self.fd = fd
        self.seen = b""

    def _read(self, end):
        """The next chunk; b"" once the program has closed the terminal, None on time-out."""
        ready, _, _ = select.select([self.fd], [], [], max(0.0, end - time.monotonic()))
        if not ready:
            return None
        try:
            return os.read(self.fd, 4096)
        except OSError:  # EIO: no process holds the terminal any more
            return b""

    def wait_for(self, text, count, timeout=60):
        end = time.monotonic() + timeout
        while self.seen.count(text) < count:
            chunk = self._read(end)
            assert chunk, f"waited for {text!r} #{count}, saw {self.seen!r}"
            self.seen += chunk

    def read_to_end(self, timeout=60):
        end = time.monotonic() + timeout
        while (chunk := self._read(end)) != b"":
            assert chunk is not None, f"terminal still open, saw {self.seen!r}"
            self.seen += chunk

    def echo_off(self, timeout=60):
        # Typing before the program has switched echo off would be echoed by
        # the terminal itself (or thrown away with the switch).
        end = time.monotonic() + timeout
        while termios.tcgetattr(self.fd)[3] & termios.ECHO:
            assert time.monotonic() < end, "echo never switched off"
            time.sleep(0.01)

    def answer(self, prompt, *lines):
        """Waits for the prompt once per line and types the line."""
        for line in lines:
            self.wait_for(prompt.encode(), self.seen.count(prompt.encode()) + 1)
            self.echo_off()
            os.write(self.fd, line.encode() + b"\n")


def test_credentials_typed_at_a_terminal_are_not_echoed(host, server):
    host.configure(server)

    def administrator(fd):
        t = Terminal(fd)
        t.answer("Enter username:", "admin")
        # An empty answer asks again.
        t.answer("Enter password:", "", "s3cret")
        t.read_to_end()
        return t.seen.decode()

    r = host.run("authenticate", debug=False, tty=administrator)
    assert r.status == 0, r.stderr
    # The terminal turns each line feed into CR LF; nothing typed shows.
    assert r.stdout == ("Enter username:\r\nEnter password:\r\nEnter password:\r\n"
                        + SUCCESS_LINE.replace("\n", "\r\n"))
    (rq,) = requests(server, PASSWORD)
    assert (json.loads(rq.body)["username"], json.loads(rq.body)["password"]) == ("admin", "s3cret")
    assert host.grant()["access_token"] in server.state.issued


def device_lines(server):
    uri = "https://127.0.0.1/device?user_code=WDJB-MJHT"
    expires = server.state.device_expires_in
    return (f"{CYAN}Verification code: {YELLOW}WDJB-MJHT{RESET}{RESET}\n"
            f"{CYAN}Use the following URL to authenticate: {YELLOW}{uri}{RESET}{RESET}\n"
            f"{CYAN}Waiting for approval..... Code expires in ({expires}s)\n{RESET}\n")


@pytest.mark.parametrize("polls, approved", [
    (["authorization_pending", "slow_down"], True),
    (["access_denied"], False),
], ids=["pending-slow-down-approved", "denied"])
def test_device_flow(host, server, polls, approved):
    host.configure(server)
    server.state.device_polls = list(polls)
    server.state.device_interval = 1
    r = host.run("authenticate", "--code", "-u", "admin")
    assert r.status == 0
    assert "Authenticating with device code." in r.messages("INFO")
    assert r.keys == device_lines(server) + (SUCCESS_LINE if approved else red("Authentication Failed"))
    assert requests(server, PASSWORD) == []  # --code ignores the user name
    assert len(requests(server, DEVICE)) == 1
    device_code = None
    polled = requests(server, TOKEN)
    assert len(polled) == len(polls) + (1 if approved else 0)
    for rq in polled:
        form = urllib.parse.parse_qs(rq.body.decode())
        assert form["device_code"][0].startswith("dc-")
        device_code = device_code or form["device_code"][0]
        assert form["device_code"][0] == device_code
    if approved:
        assert host.grant()["access_token"] in server.state.issued
    else:
        assert [m for m in r.messages("ERROR") if m.startswith("Failed to authenticate: ")]
        assert not (host.state / SECRET_FILE).exists()
