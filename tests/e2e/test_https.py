"""The HTTP client and the API calls over real TLS: the test driver (built
next to the program, linked like it) starts the real companion, which talks
to the reference server on 127.0.0.1."""

import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

import https_support as hs
from refserver import AUTHORIZE, DEVICE, PASSWORD, REVOKE, TOKEN, Reply, RefServer

pytestmark = pytest.mark.skipif(not hs.DRIVER.exists(), reason=f"test driver not built: {hs.DRIVER}")


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    ca = hs.make_ca(d, "testca")
    other = hs.make_ca(d, "otherca")
    return {
        "dir": d,
        "ca": ca[0],
        "good": hs.make_leaf(d, "good", ca, "IP:127.0.0.1,DNS:localhost"),
        "wronghost": hs.make_leaf(d, "wronghost", ca, "DNS:wrong.example"),
        "untrusted": hs.make_leaf(d, "untrusted", other, "IP:127.0.0.1"),
        "empty": (d / "empty.pem", None),
    }


@pytest.fixture
def server(pki):
    srv = RefServer(*pki["good"]).start()
    yield srv
    srv.close()


def drive(srv, pki, *args, secret="tok", trust=True, **kw):
    base = ["--api-host", srv.host] if srv else []
    if trust:
        base += ["--ca-trust", pki["ca"]]
    results, err, rc = hs.run_driver(*base, *args, secret=secret, **kw)
    assert rc == 0, err
    return results, err


# ---- trust ---------------------------------------------------------------------

def test_ca_trust_makes_the_test_ca_trusted(server, pki):
    (r,), _ = drive(server, pki, "get", server.url("/ping"))
    assert r["ok"] and r["status"] == 404 and r["proto"] == "HTTP/1.1"

    (r,), _ = drive(server, pki, "get", server.url("/ping"), trust=False)
    assert not r["ok"] and r["transport"] and not r["timeout"]
    assert "certificate" in r["error"]


def test_proxy_ca_trust_alone_is_added_to_the_same_pool(server, pki):
    (r,), _ = drive(server, pki, "--proxy-ca-trust", pki["ca"], "get", server.url("/ping"), trust=False)
    assert r["ok"], r


def test_a_file_without_certificates_changes_nothing(server, pki):
    pki["empty"][0].write_text("no PEM here\n")
    (r,), _ = drive(server, pki, "--proxy-ca-trust", pki["empty"][0], "get", server.url("/ping"))
    assert r["ok"], r


@pytest.mark.parametrize("leaf", ["wronghost", "untrusted"])
def test_wrong_host_or_untrusted_certificates_fail(pki, leaf):
    srv = RefServer(*pki[leaf]).start()
    try:
        (r,), _ = drive(srv, pki, "authorize")
        assert not r["ok"] and r["transport"]
        assert r["error"].startswith("failed to send request: Post ")
        assert srv.requests == []
    finally:
        srv.close()


def test_missing_ca_file_names_the_path(server, pki):
    missing = pki["dir"] / "absent.pem"
    (r,), _ = drive(server, pki, "--ca-trust", missing, "get", server.url("/"), trust=False)
    assert r["error"] == (f"error while loading tls config: failed to read certificate {missing} "
                          f"with error: open {missing}: No such file or directory")


# ---- time limits and dying companions ----------------------------------------------

def test_silent_server_times_out_after_the_configured_seconds(server, pki):
    server.set(AUTHORIZE, Reply(hang=True))
    start = time.monotonic()
    (r,), _ = drive(server, pki, "--timeout", "1", "authorize")
    took = time.monotonic() - start
    assert not r["ok"] and r["timeout"], r
    assert r["error"].startswith("failed to send request: Post ")
    assert 0.9 <= took < 4, took


def test_request_deadline_ends_the_exchange_first(server, pki):
    server.set(AUTHORIZE, Reply(hang=True))
    start = time.monotonic()
    (r,), _ = drive(server, pki, "--timeout", "30", "--deadline-ms", "800", "authorize")
    took = time.monotonic() - start
    assert r["timeout"], r
    assert took < 4, took


def _children(pid):
    try:
        text = pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text()
    except OSError:
        return []
    return [int(p) for p in text.split()]


def _wait_for_companion(proc, server):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        kids = _children(proc.pid)
        if kids and server.requests:
            return kids[0]
        time.sleep(0.05)
    raise AssertionError("companion did not start or send")


def test_companion_gets_no_environment_no_extra_descriptors_and_no_secrets(server, pki):
    server.set(AUTHORIZE, Reply(200, {"Deny": False}, delay=3))
    proc = subprocess.Popen([str(hs.DRIVER), "--api-host", server.host, "--ca-trust", str(pki["ca"]), "authorize"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env={"https_proxy": "http://127.0.0.1:9", "SECRET_ENV": "x"})
    proc.stdin.write(b"very-secret-token\n")
    proc.stdin.flush()
    try:
        pid = _wait_for_companion(proc, server)
        assert pathlib.Path(f"/proc/{pid}/environ").read_bytes() == b""
        cmdline = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes()
        assert cmdline == b"korvidhelper-https\0"
        fds = sorted(int(f) for f in os.listdir(f"/proc/{pid}/fd"))
        # 0 and 1 are the socket to the main program, 2 its standard error;
        # anything above is libcurl's own (its connection to the server).
        assert fds[:3] == [0, 1, 2]
        for fd in fds[3:]:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            assert target.startswith(("socket:", "anon_inode:", "pipe:")), target
        assert os.readlink(f"/proc/{pid}/fd/0") == os.readlink(f"/proc/{pid}/fd/1")
    finally:
        out, err = proc.communicate(timeout=30)
    assert json.loads(out)["ok"], err
    assert server.requests[-1].header("Authorization") == "Bearer very-secret-token"


def test_companion_killed_mid_request_is_a_transport_error(server, pki):
    server.set(AUTHORIZE, Reply(delay=10))
    proc = subprocess.Popen([str(hs.DRIVER), "--api-host", server.host, "--ca-trust", str(pki["ca"]), "authorize"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={})
    proc.stdin.write(b"tok\n")
    proc.stdin.flush()
    pid = _wait_for_companion(proc, server)
    start = time.monotonic()
    os.kill(pid, signal.SIGKILL)
    out, err = proc.communicate(timeout=30)
    assert time.monotonic() - start < 3
    assert proc.returncode == 0, err
    r = json.loads(out)
    assert not r["ok"] and r["transport"] and not r["timeout"]
    assert r["error"].endswith("https companion failed (killed by signal 9)"), r


def test_connection_is_reused_within_a_run(server, pki):
    results, _ = drive(server, pki, "--count", "3", "get", server.url("/ping"))
    assert [r["status"] for r in results] == [404, 404, 404]
    ports = {rq.client_port for rq in server.requests}
    assert len(server.requests) == 3 and len(ports) == 1


# ---- proxy ------------------------------------------------------------------------

def test_proxy_url_carries_the_request_and_the_environment_is_ignored(server, pki):
    proxy = hs.ConnectProxy()
    try:
        (r,), _ = drive(server, pki, "--proxy-url", proxy.url, "authorize",
                        env={"https_proxy": "http://127.0.0.1:9", "HTTPS_PROXY": "http://127.0.0.1:9"})
        assert r["ok"], r
        assert proxy.targets == [("CONNECT", f"127.0.0.1:{server.port}")]

        (r,), _ = drive(server, pki, "authorize", env={"https_proxy": proxy.url, "HTTPS_PROXY": proxy.url,
                                                       "ALL_PROXY": proxy.url})
        assert r["ok"], r
        assert len(proxy.targets) == 1
    finally:
        proxy.close()


def test_unparsable_proxy_url_is_reported(server, pki):
    (r,), _ = drive(server, pki, "--proxy-url", "http://proxy:31x8", "authorize")
    assert r["error"] == ('failed to send request: invalid proxy url: parse "http://proxy:31x8": '
                          'invalid port ":31x8" after host')
    assert server.requests == []


# ---- refusals before anything starts -------------------------------------------------

def test_plain_http_is_refused_before_the_companion_starts(server, pki, tmp_path):
    # A driver without a companion beside it: had it tried to start one, the
    # error would be about the missing file.
    lone = tmp_path / "driver"
    shutil.copy2(hs.DRIVER, lone)
    results, err, rc = hs.run_driver("get", f"http://127.0.0.1:{server.port}/x", secret="tok", driver=lone)
    assert results[0]["error"] == "insecure transport https is mandatory"
    (r,), _ = drive(server, pki, "--api-host", f"http://127.0.0.1:{server.port}", "authorize")
    assert r["error"] == "HTTP is not allowed, use HTTPS instead"
    assert server.requests == []


@pytest.mark.skipif(os.geteuid() != 0, reason="installing under a root-owned directory needs root")
def test_ownership_check_on_an_installed_pair(server, pki):
    # Root-owned directories all the way up: next to the build tree, which
    # the test build's tree already is when run as root.
    parent = hs.DRIVER.parent
    for d in [parent, *parent.parents]:
        st = d.stat()
        if st.st_uid != 0 or st.st_mode & 0o022:
            pytest.skip(f"{d} is not a root-owned directory closed to others")
    install = pathlib.Path(tempfile.mkdtemp(prefix="korvid-install-", dir=parent))
    try:
        os.chmod(install, 0o755)
        driver, companion = install / "driver", install / hs.COMPANION.name
        shutil.copy2(hs.DRIVER, driver)
        shutil.copy2(hs.COMPANION, companion)
        os.chmod(companion, 0o755)

        def run():
            (r,), _ = drive(server, pki, "authorize", driver=driver)
            return r

        assert run()["ok"]

        os.chmod(companion, 0o775)
        r = run()
        assert r["error"] == f"failed to send request: Post \"{server.url(AUTHORIZE)}\": https companion {companion}: writable by group or others"
        assert r["transport"]
        os.chmod(companion, 0o755)

        os.chmod(install, 0o775)
        r = run()
        assert r["error"].endswith(f"https companion directory {install}: writable by group or others")
        os.chmod(install, 0o755)

        os.chown(companion, 1, 1)
        assert run()["error"].endswith(f"https companion {companion}: owned by uid 1, not by root")
        assert len(server.requests) == 1
    finally:
        shutil.rmtree(install)


# ---- exact requests ------------------------------------------------------------------

EXPECTED_AUTHORIZE = (
    '{"Host":"host\\u003c1\\u003e","Account":"alice","KeyType":"ssh-ed25519","PublicKey":"AAAAC3NzaC1lZDI1NTE5AAAAIOv",'
    '"UserId":"1000","Seen":"/Date(1700000000000)/","AuthKeys":[{"File":"/home/alice/.ssh/authorized_keys",'
    '"ModTime":1700000000123,"Mode":"-rw-------","PublicKey":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOv",'
    '"Comment":"a\\u003cb \\u0026 c\\u003e"},{"File":"/home/alice/.ssh/authorized_keys","ModTime":1700000000123,'
    '"Mode":"-rw-------","Options":["no-pty","command=\\"echo \\\\\\"hi\\\\\\"\\""],'
    '"PublicKey":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOv","Index":1},'
    '{"PublicKey":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOw","IsInputKey":true}],"AgentId":"agent-1",'
    '"AuthorizedKeysFile":".ssh/authorized_keys","TrustedUserCAkeys":"none"}'
).encode()


def test_authorize_request_is_exact(server, pki):
    server.state.decision = {"Deny": False, "Output": "ssh-ed25519 AAAA key\n"}
    server.state.cache_control = "max-age=120, private"
    (r,), err = drive(server, pki, "--debug", "authorize", secret="the-access-token")
    assert r == {"ok": True, "deny": False, "output": "ssh-ed25519 AAAA key\n", "cache": 120}
    (rq,) = server.requests
    assert (rq.method, rq.path) == ("POST", AUTHORIZE)
    assert rq.body == EXPECTED_AUTHORIZE
    assert rq.header("Content-Type") == "application/json"
    assert rq.header("User-Agent") == "korvidhelper/26.10.29.1"
    assert rq.header_count("Authorization") == 1
    assert rq.header("Authorization") == "Bearer the-access-token"
    assert rq.header("Accept-Encoding") == "gzip"
    assert rq.header("Content-Length") == str(len(EXPECTED_AUTHORIZE))
    assert "the-access-token" not in err
    assert "Cache TTL: 120 seconds" in err


def test_oauth_requests_are_exact_and_secrets_stay_out_of_the_log(server, pki):
    server.state.users["adm<in>"] = "pa ss&word"
    (r,), err = drive(server, pki, "--debug", "password", "adm<in>", secret="pa ss&word")
    assert r["ok"], r
    grant = r
    rq = server.requests[-1]
    assert (rq.method, rq.path) == ("POST", PASSWORD)
    assert rq.body == (b'{"username":"adm\\u003cin\\u003e","password":"pa ss\\u0026word",'
                       b'"client_id":"korvidhelper","scope":"ssh:authorize"}')
    assert rq.header("Authorization") is None
    for secret in ("pa ss&word", "pa ss\\u0026word", grant["access_token"], grant["refresh_token"]):
        assert secret not in err

    (r,), err = drive(server, pki, "--debug", "refresh", secret=grant["refresh_token"])
    assert r["ok"], r
    rq = server.requests[-1]
    assert (rq.method, rq.path) == ("POST", TOKEN)
    assert rq.body == b'{"refresh_token":"%s","client_id":"korvidhelper"}' % grant["refresh_token"].encode()
    assert grant["refresh_token"] not in err and r["access_token"] not in err

    (r,), err = drive(server, pki, "--debug", "revoke", secret=r["access_token"])
    assert r["ok"], r
    rq = server.requests[-1]
    assert (rq.method, rq.path, rq.body) == ("GET", REVOKE, b"")
    assert rq.header("Content-Type") is None
    assert f"Sending GET to https://{server.host}{REVOKE}" in err


def test_device_flow_polls_until_granted(server, pki):
    server.state.device_polls = ["authorization_pending", "authorization_pending"]
    start = time.monotonic()
    (r,), err = drive(server, pki, "device")
    assert r["ok"] and r["access_token"].startswith("at-"), r
    assert r["user_code"] == "WDJB-MJHT"
    assert time.monotonic() - start >= 3  # three polls, one interval each
    device, *polls = server.requests
    assert (device.path, device.body) == (DEVICE, b"client_id=korvidhelper&scope=ssh%3Aauthorize")
    assert device.header("Content-Type") == "application/x-www-form-urlencoded"
    assert len(polls) == 3
    assert polls[0].body.startswith(b"client_id=korvidhelper&device_code=dc-")
    assert polls[0].body.endswith(b"&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code")


def test_device_flow_ends_on_a_denial(server, pki):
    server.state.device_polls = ["access_denied"]
    (r,), _ = drive(server, pki, "device")
    assert r["error"] == ("failed to poll token: api responded with error: access_denied\n errorMessage: "
                          "access denied : The request is malformed or missing required parameters.")


# ---- bad answers from the server ---------------------------------------------------------

BAD_AUTHORIZE_ANSWERS = [
    ("204", Reply(204), r"response: 204-No Content \| Unknown error$"),
    ("redirect not followed", Reply(302, b"", {"Location": "/elsewhere"}), r"response: 302-Found \| Unknown error$"),
    ("not json", Reply(200, b"<html>oops</html>"), r"failed to parse server response: invalid JSON: "),
    ("json null", Reply(200, None), r"failed to parse server response: cannot decode JSON null into AuthResult$"),
    ("empty body", Reply(200, b""), r"failed to parse server response: invalid JSON: "),
    ("huge body", Reply(200, b'{"Output":"' + b"a" * (2 << 20) + b'"}'),
     r'failed to send request: Post "[^"]+": response body larger than 1048576 bytes$'),
    ("cut mid-body", Reply(200, b'{"Output":"' + b"a" * 5000 + b'"}', cut=True),
     r'failed to send request: Post "[^"]+": Transferred a partial file'),
]


@pytest.mark.parametrize("name,reply,pattern", BAD_AUTHORIZE_ANSWERS, ids=[c[0] for c in BAD_AUTHORIZE_ANSWERS])
def test_bad_authorize_answers_are_errors(server, pki, name, reply, pattern):
    server.set(AUTHORIZE, reply)
    (r,), _ = drive(server, pki, "authorize")
    assert not r["ok"], r
    assert re.match(pattern, r["error"]), r["error"]
    assert [rq.path for rq in server.requests] == [AUTHORIZE]
    assert r["transport"] == (name in ("huge body", "cut mid-body"))
    assert not r["timeout"]


@pytest.mark.parametrize("header,cache", [("max-age=-5", 0), ("no-cache", 0), ("max-age=x", 0), ("max-age=30", 30)])
def test_cache_control_values(server, pki, header, cache):
    server.set(AUTHORIZE, Reply(200, {"deny": True}, {"Cache-Control": header}))
    (r,), _ = drive(server, pki, "authorize")
    assert r == {"ok": True, "deny": True, "output": "", "cache": cache}


def test_gzip_answers_are_decoded(server, pki):
    server.set(AUTHORIZE, Reply(200, {"Output": "key line\n"}, gzip=True))
    (r,), _ = drive(server, pki, "authorize")
    assert r["ok"] and r["output"] == "key line\n"


@pytest.mark.parametrize("body", [b'{"access_token":"a","expires":1.5}', b'{"expires":99999999999999999999}', b"null"])
def test_bad_grant_numbers_are_decoding_errors(server, pki, body):
    server.set(PASSWORD, Reply(200, body))
    (r,), _ = drive(server, pki, "password", "admin", secret="s3cret")
    assert not r["ok"] and not r["transport"]
    assert r["error"].startswith("cannot decode JSON"), r["error"]


def test_password_grant_statuses(server, pki):
    (r,), _ = drive(server, pki, "password", "admin", secret="wrong")
    assert r["invalid_credentials"] and r["error"] == "username/password combination not valid"
    server.set(PASSWORD, Reply(401))
    (r,), _ = drive(server, pki, "password", "admin", secret="s3cret")
    assert r["response_status"] == 401
    assert r["error"] == "response: 401-Unauthorized | The token is expired, revoked, or missing."
