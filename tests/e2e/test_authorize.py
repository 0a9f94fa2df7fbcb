"""`authorize` as sshd runs it: the real binary and companion against the
reference server, with a temporary home, state directory and configuration.
Standard output is compared byte for byte (it is what sshd reads), and every
run is checked for leaked secrets (see korvid_support)."""

import json
import threading
import time

import pytest

from korvid_support import (AGENT_FILE, SECRET_FILE, decrypt_grant, host, keys, needs_namespace, pki,  # noqa: F401
                            server)
from refserver import AUTHORIZE, REVOKE, TOKEN, Reply

TEST_MODE = "Test mode: skipping actual authorization call to the server."
LOCAL = "Proceeding with the local keys."
NOT_INFORMED = "The server was not informed about the authorization attempt."


def account_lines(keys):
    """alice's line with two options, then bob's without options or comment."""
    return [f'no-pty,command="echo hi" {keys["alice"].type} {keys["alice"].base64} alice@laptop',
            f'{keys["bob"].type} {keys["bob"].base64}']


def local_output(keys):
    # The composed text ends with a line feed and one more follows it.
    return "\n".join(account_lines(keys)) + "\n\n"


def requests(server, path):
    return [rq for rq in server.requests if rq.path == path]


def refreshes(server):
    return [rq for rq in requests(server, TOKEN) if rq.body.startswith(b"{")]


# ---- test mode: the local road alone ----------------------------------------------------

def test_test_mode_prints_the_accounts_keys_without_cache_or_server(host, server, keys):
    host.authorized_keys(*account_lines(keys))
    host.configure(server)
    host.enrol(server)
    server.state.decision = {"Deny": True, "Output": ""}
    denied = host.authorize(keys["alice"])
    assert (denied.status, denied.keys) == (0, "")
    cached = host.cache_file().read_bytes()
    sent = len(server.requests)

    r = host.authorize(keys["alice"], test=True)
    assert (r.status, r.keys) == (0, local_output(keys))
    assert len(server.requests) == sent
    assert host.cache_file().read_bytes() == cached
    messages = r.messages()
    assert TEST_MODE in r.messages("INFO") and LOCAL in r.messages("INFO")
    assert not [m for m in messages if m.startswith(("Cache hit", "Cache miss"))], messages


@needs_namespace
@pytest.mark.parametrize("principals_file, principals, expected_ca_line, warning", [
    # File order decides: ops comes before carol in the file, although the
    # certificate names carol first; the line's own options follow.
    (".ssh/principals", ["nobody", 'from="10.0.0.0/8" ops', "carol"],
     'cert-authority,principals="ops",from="10.0.0.0/8" {ca}', None),
    ("none", None, "cert-authority {ca}", None),
    (".ssh/missing_principals", None, None,
     "No authorized principals are configured for the account, proceed with authorized_keys only."),
])
def test_test_mode_certificate_login(host, keys, principals_file, principals, expected_ca_line, warning):
    host.authorized_keys(account_lines(keys)[0])
    if principals is not None:
        host.authorized_keys(*principals, name=principals_file)
    host.configure("127.0.0.1:1", {"TrustedUserCAkeys": host.ca_keys(keys["user_ca"]),
                                   "AuthorizedPrincipalsFile": principals_file})
    r = host.authorize(keys["carol_cert"], test=True)
    lines = [account_lines(keys)[0]]
    if expected_ca_line:
        lines.append(expected_ca_line.format(ca=keys["user_ca"].line))
    assert (r.status, r.keys) == (0, "\n".join(lines) + "\n\n")
    assert 'Certificate principals: ["carol" "ops"]' in r.messages("DEBUG")
    if warning:
        assert warning in r.messages("WARN")


def test_certificate_type_with_a_plain_key_prints_nothing(host, keys):
    host.authorized_keys(*account_lines(keys))
    host.configure("127.0.0.1:1")
    k = keys["alice"]
    r = host.run("authorize", "--test", "-u", "root", "-h", host.home, "-U", "0",
                 "-t", "ssh-ed25519-cert-v01@openssh.com", "-f", k.fingerprint, "-k", k.base64)
    assert (r.status, r.keys) == (0, "")
    assert [m for m in r.messages("ERROR") if m.startswith("Failed to get certificate principals: ")]


# ---- the server's decision --------------------------------------------------------------

@pytest.mark.parametrize("decision, expected, line", [
    ({"Deny": True, "Output": "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIServer from-server"}, "",
     "Denying authorization based on the server directive."),
    ({"Deny": False, "Output": "first server line\nsecond: line"}, "first server line\nsecond: line\n",
     "Proceeding with the server keys."),
    ({"Deny": False, "Output": ""}, None, LOCAL),
], ids=["deny-wins-over-output", "server-output", "empty-output-means-local-keys"])
def test_server_decision_is_printed_then_served_from_the_cache(host, server, keys, decision, expected, line):
    host.authorized_keys(*account_lines(keys))
    host.configure(server)
    grant = host.enrol(server)
    server.state.decision = decision
    expected = local_output(keys) if expected is None else expected

    r = host.authorize(keys["alice"], "-C", "10.0.0.9 50000 10.0.0.1 22")
    assert (r.status, r.keys) == (0, expected)
    assert line in r.messages("INFO")
    if r.isolated:  # the datagrams the secrets are looked for in are the log's entries
        assert r.syslog_entries() == r.entries()
    (rq,) = requests(server, AUTHORIZE)
    assert rq.header("Authorization") == f"Bearer {grant['access_token']}"
    body = json.loads(rq.body)
    assert {k: body.get(k) for k in ("Account", "KeyType", "PublicKey", "UserId", "Connection", "AgentId")} == {
        "Account": "root", "KeyType": keys["alice"].type, "PublicKey": keys["alice"].base64, "UserId": "0",
        "Connection": "10.0.0.9 50000 10.0.0.1 22", "AgentId": (host.state / AGENT_FILE).read_text()}
    assert keys["alice"].fingerprint not in rq.body.decode()
    assert [k["PublicKey"] for k in body["AuthKeys"]] == [f"{k.type} {k.base64}" for k in
                                                          (keys["alice"], keys["bob"])]
    assert [k.get("Options", []) for k in body["OutputKeys"]] == [["no-pty", 'command="echo hi"'], []]

    again = host.authorize(keys["alice"])
    assert (again.status, again.keys) == (0, expected)
    assert len(requests(server, AUTHORIZE)) == 1
    assert "Cache hit for user: root" in again.messages("DEBUG")

    # Another key of the same account is another decision.
    server.state.decision = {"Deny": False, "Output": "for bob"}
    other = host.authorize(keys["bob"])
    assert (other.keys, len(requests(server, AUTHORIZE))) == ("for bob\n", 2)


@pytest.mark.parametrize("cause, mode", [
    ("not-enrolled", None), ("not-enrolled", "fail_closed"),
    ("server-down", "fail_open"), ("server-down", "fail_closed"),
])
def test_failure_mode_decides_when_the_server_step_fails(host, server, keys, cause, mode):
    host.authorized_keys(*account_lines(keys))
    settings = {"failure_mode": mode} if mode else {}
    if cause == "server-down":
        host.configure(server)
        host.enrol(server)
        api_host = "127.0.0.1:1"  # nothing listens there
    else:
        api_host = server.host
        host.watch(server)
    host.configure(api_host, settings)
    sent = len(server.requests)

    r = host.authorize(keys["alice"])
    assert r.status == 0
    errors = [m for m in r.messages("ERROR") if m.startswith("The Authorize operation failed with an error: ")]
    assert len(errors) == 1, r.messages()
    if cause == "not-enrolled":
        assert errors[0].endswith("failed to obtain a trelvan grant: not authenticated")
    assert NOT_INFORMED in r.messages("INFO")
    closed = (f"Auth Denied: Connection to {api_host} could not be established. "
              "Local policy prohibits offline fallback.")
    if mode == "fail_closed":
        assert r.keys == ""
        assert closed in r.messages("INFO") and LOCAL not in r.messages("INFO")
    else:
        assert r.keys == local_output(keys)
        assert LOCAL in r.messages("INFO") and closed not in r.messages("INFO")
    assert len(server.requests) == sent
    assert not host.cache_file().exists()


@pytest.mark.parametrize("mode, expected", [("fail_open", "local"), ("fail_closed", "")])
def test_slow_server_ends_the_run_at_the_deadline(host, server, keys, mode, expected):
    deadline = 2
    host.authorized_keys(*account_lines(keys))
    host.configure(server, {"http-timeout-seconds": deadline, "failure_mode": mode})
    host.enrol(server)
    server.set(AUTHORIZE, Reply(200, {"Deny": False, "Output": "too late"}, delay=60))

    # The deadline covers the token and the call, so it began before the
    # request reached the server: from there to the end of the run is at
    # most the deadline, plus the margin a loaded machine needs to wind up.
    arrived = []

    def watch():
        while not arrived and not done.is_set():
            if requests(server, AUTHORIZE):
                arrived.append(time.monotonic())
            time.sleep(0.01)

    done = threading.Event()
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        r = host.authorize(keys["alice"])
        ended = time.monotonic()
    finally:
        done.set()
        watcher.join()
    assert arrived, r.messages()
    assert ended - arrived[0] < deadline + 5, (ended - arrived[0])
    assert r.status == 0
    assert r.keys == (local_output(keys) if expected == "local" else "")
    assert (f"The server {server.host} did not respond within {deadline} seconds (http-timeout-seconds)."
            in r.messages("ERROR"))
    assert not host.cache_file().exists()


# ---- the grant ----------------------------------------------------------------------------

def test_expired_grant_is_refreshed_once_and_stored_encrypted(host, server, keys):
    host.authorized_keys(*account_lines(keys))
    host.configure(server)
    server.state.token_ttl = 1  # expired at once, given the second of grace
    old = host.enrol(server)
    server.state.token_ttl = 3600
    server.state.cache_control = "no-store"  # every login asks again

    r = host.authorize(keys["alice"])
    assert r.keys == local_output(keys)
    (refresh,) = refreshes(server)
    assert json.loads(refresh.body)["refresh_token"] == old["refresh_token"]
    new = host.grant()  # decrypts: the encrypted form
    assert new["access_token"] != old["access_token"]
    assert new["access_token"] in server.state.issued and new["expires"] > time.time() + 3000
    assert (host.state / SECRET_FILE).stat().st_mode & 0o777 == 0o600
    assert requests(server, AUTHORIZE)[-1].header("Authorization") == f"Bearer {new['access_token']}"

    host.authorize(keys["alice"])
    assert len(refreshes(server)) == 1
    assert requests(server, AUTHORIZE)[-1].header("Authorization") == f"Bearer {new['access_token']}"
    assert host.grant() == new


@pytest.mark.parametrize("refresh_known", [True, False], ids=["rotated", "revoked-and-deleted"])
def test_plain_form_grant_is_rotated(host, server, keys, refresh_known):
    host.authorized_keys(*account_lines(keys))
    host.configure(server)
    plain = {"access_token": "at-plain-0123456789", "refresh_token": "rt-plain-0123456789",
             "expires_in": 3600, "expires": int(time.time()) + 3600, "refresh_until": int(time.time()) + 86400}
    host.secrets.update({plain["access_token"], plain["refresh_token"]})
    if refresh_known:
        server.state.refresh_tokens[plain["refresh_token"]] = True
    secret = host.state / SECRET_FILE
    secret.write_text(json.dumps(plain))
    secret.chmod(0o600)
    server.state.decision = {"Deny": False, "Output": "server says yes"}

    r = host.authorize(keys["alice"])
    assert r.status == 0
    (refresh,) = refreshes(server)
    assert json.loads(refresh.body)["refresh_token"] == plain["refresh_token"]
    if refresh_known:
        assert r.keys == "server says yes\n"
        assert "Rotated the plaintext grant to encrypted storage." in r.messages("WARN")
        new = decrypt_grant(host.state)
        assert new["access_token"] in server.state.issued
        assert requests(server, AUTHORIZE)[-1].header("Authorization") == f"Bearer {new['access_token']}"
        assert requests(server, REVOKE) == []
    else:
        # Refused refresh, then the revoke of an unknown token is answered 401:
        # the grant is gone either way, and the exposed file with it.
        assert r.keys == local_output(keys)
        (revoke,) = requests(server, REVOKE)
        assert revoke.header("Authorization") == f"Bearer {plain['access_token']}"
        assert not secret.exists()
        assert "Deleted the exposed grant; re-authentication is required." in r.messages("WARN")
        assert requests(server, AUTHORIZE) == []
