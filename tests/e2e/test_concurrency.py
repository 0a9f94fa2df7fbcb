"""Many logins at once, as sshd starts them: fifty `authorize` processes
released at the same moment find a grant that has just expired. Exactly one
of them may refresh it; every one of them must still print a decision."""

import json
import pathlib
import subprocess
import sys

from korvid_support import SYSLOG_WARNING, Host, Run, assert_no_secrets, keys, pki  # noqa: F401
from refserver import AUTHORIZE, TOKEN, RefServer

LAUNCHER = pathlib.Path(__file__).with_name("korvid_launch.py")
PROCESSES = 50
ROUNDS = 3
SERVER_OUTPUT = "from the server"


def one_round(root, pki, key):
    srv = RefServer(*pki["leaf"]).start()
    host = Host(root, pki)
    try:
        line = f"{key.type} {key.base64} {key.comment}"
        host.authorized_keys(line)
        # Generous: a loaded machine must not turn this into a time-out test.
        host.configure(srv, {"http-timeout-seconds": 120})
        srv.state.token_ttl = 1  # expired at once, given the second of grace
        old = host.enrol(srv)
        srv.state.token_ttl = 3600
        srv.state.decision = {"Deny": False, "Output": SERVER_OUTPUT}

        out = root / "out"
        out.mkdir()
        argv = host.argv(["authorize", "-u", "root", "-h", host.home, *key.args, "-U", "0"], debug=False)
        before = len(host.sink.sync()) if host.sink else 0
        proc = subprocess.run(host.wrap([sys.executable, str(LAUNCHER), str(PROCESSES), str(out), *argv]),
                              cwd=host.workdir, env=host.env(), capture_output=True, timeout=1200)
        assert proc.returncode == 0, proc.stderr
        assert json.loads(proc.stdout) == [0] * PROCESSES

        printed = []
        for i in range(PROCESSES):
            text = (out / f"{i}.out").read_text()
            if not host.sink and text.startswith(SYSLOG_WARNING):
                text = text[len(SYSLOG_WARNING):]
            printed.append(text)
        # The server's decision, or the local keys for a process that gave up
        # waiting for the lock while another one refreshed.
        assert set(printed) <= {SERVER_OUTPUT + "\n", line + "\n\n"}, set(printed)
        assert SERVER_OUTPUT + "\n" in printed

        refreshes = [rq for rq in srv.requests if rq.path == TOKEN]
        assert len(refreshes) == 1, [rq.body for rq in refreshes]
        assert json.loads(refreshes[0].body)["refresh_token"] == old["refresh_token"]
        new = host.grant()
        assert new["access_token"] != old["access_token"] and new["access_token"] in srv.state.issued
        assert new["refresh_token"] in srv.state.refresh_tokens
        # Nobody asked with the expired token, nobody with one of its own.
        bearers = {rq.header("Authorization") for rq in srv.requests if rq.path == AUTHORIZE}
        assert bearers == {f"Bearer {new['access_token']}"}

        logs = Run(argv=argv, status=0, stdout="", elapsed=0, isolated=bool(host.sink),
                   stderr="".join((out / f"{i}.err").read_text() for i in range(PROCESSES)),
                   syslog=host.sink.sync()[before:] if host.sink else [])
        assert_no_secrets(host.known_secrets(), logs)
    finally:
        srv.close()
        host.close()


def test_fifty_logins_refresh_a_just_expired_grant_once(tmp_path, pki, keys):
    for n in range(ROUNDS):
        one_round(tmp_path / f"round{n}", pki, keys["alice"])
