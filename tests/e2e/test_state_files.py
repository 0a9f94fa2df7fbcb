"""State files through real processes: the grant's encryption checked
against an independent AES-GCM (Python's hashlib and cryptography), and the
state directory missing, full or read-only. Everything runs in development
mode inside tmp_path; the full and read-only cases mount a small tmpfs there
and are skipped where that is not allowed."""

import base64
import contextlib
import hashlib
import json
import os
import subprocess

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from conftest import BINARY

DRIVER = BINARY.parent / "state_driver"
LABEL = b"korvidhelper-grant-key-v1"
AGENT_ID = "0f0e0d0c-0b0a-4908-8706-050403020100"
GRANT = ("acc-<&>-token", "ref-token", 3600, 1900000000, 1950000000)

pytestmark = pytest.mark.skipif(not DRIVER.exists(), reason=f"{DRIVER} not built")


def derive(agent_id, salt):
    return hashlib.sha512(agent_id.encode() + LABEL + salt).digest()[:32]


def py_encrypt(plaintext, agent_id):
    salt, nonce = os.urandom(16), os.urandom(12)
    sealed = AESGCM(derive(agent_id, salt)).encrypt(nonce, plaintext, None)
    return base64.b64encode(salt + nonce + sealed)


def py_decrypt(text, agent_id):
    raw = base64.b64decode(text, validate=True)
    return AESGCM(derive(agent_id, raw[:16])).decrypt(raw[16:28], raw[28:], None)


class State:
    def __init__(self, root):
        self.root = root
        self.work = root / "work"
        self.dir = root / "_bin"
        self.work.mkdir(exist_ok=True)

    def run(self, *args, stdin=b""):
        env = dict(os.environ, mode="dev")
        return subprocess.run([str(DRIVER), *map(str, args)], cwd=self.work, env=env, input=stdin,
                              capture_output=True, timeout=60)

    def leftovers(self):
        return sorted(p.name for p in self.dir.rglob("*") if ".tmp-" in p.name)


@pytest.fixture
def state(tmp_path):
    s = State(tmp_path)
    s.dir.mkdir(mode=0o700)
    return s


def test_python_decrypts_the_file_the_store_wrote(state):
    r = state.run("save", *GRANT)
    assert r.returncode == 0, r.stderr
    agent_id = (state.dir / ".korvidid").read_text()
    text = (state.dir / ".korvidhelper_secret").read_bytes()
    assert text == base64.b64encode(base64.b64decode(text, validate=True))  # standard, padded, no line end
    plain = py_decrypt(text, agent_id)
    assert plain == (b'{"access_token":"acc-\\u003c\\u0026\\u003e-token","refresh_token":"ref-token",'
                     b'"expires_in":3600,"expires":1900000000,"refresh_until":1950000000}')
    assert json.loads(plain)["access_token"] == GRANT[0]
    # A rewrite under the lock also decrypts, with a new salt and nonce.
    assert state.run("rotate", "next-token").returncode == 0
    rotated = (state.dir / ".korvidhelper_secret").read_bytes()
    assert base64.b64decode(rotated)[:28] != base64.b64decode(text)[:28]
    assert json.loads(py_decrypt(rotated, agent_id))["access_token"] == "next-token"


def test_store_reads_a_file_python_encrypted(state):
    (state.dir / ".korvidid").write_text(AGENT_ID + "\n")
    plain = json.dumps({"access_token": "py-token", "refresh_token": "py-refresh", "expires_in": 5,
                        "expires": 6, "refresh_until": 7}, separators=(",", ":")).encode()
    secret = state.dir / ".korvidhelper_secret"
    secret.write_bytes(py_encrypt(plain, AGENT_ID))
    secret.chmod(0o600)
    r = state.run("read")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().split("\n") == ["py-token", "py-refresh", "5", "6", "7", "encrypted", ""]
    # The same bytes through the bare decryption, and a foreign ID refused.
    assert state.run("decrypt", AGENT_ID, stdin=secret.read_bytes()).stdout == plain
    r = state.run("decrypt", "another-id", stdin=secret.read_bytes())
    assert r.returncode == 1
    assert r.stderr == b"decrypt failed: message authentication failed (data may be tampered)\n"


def test_bare_encryption_matches_python(state):
    r = state.run("encrypt", AGENT_ID, stdin=b"hello grant")
    assert r.returncode == 0
    assert py_decrypt(r.stdout, AGENT_ID) == b"hello grant"


def test_missing_state_directory(tmp_path):
    # A fresh host: writing the first agent ID makes the state directory,
    # owner-only, so enrolment succeeds without any preparation.
    s = State(tmp_path)
    assert not s.dir.exists()
    r = s.run("save", *GRANT)
    assert r.returncode == 0, r.stderr
    assert s.dir.stat().st_mode & 0o7777 == 0o700
    assert (s.dir / ".korvidhelper_secret").stat().st_mode & 0o7777 == 0o600
    assert len((s.dir / ".korvidid").read_bytes()) == 36
    r = s.run("read")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().split("\n")[0] == GRANT[0]
    # The cache creates what it needs.
    assert s.run("cache-save", "alice", "fp", "kt", 60, 0, "out").returncode == 0
    assert s.run("cache-get", "alice", "fp", "kt").stdout == b"out"
    assert (s.dir.stat().st_mode & 0o777) == 0o700


@contextlib.contextmanager
def tmpfs(path, size):
    path.mkdir(exist_ok=True)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs", str(path)],
                       capture_output=True)
    if r.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + r.stderr.decode().strip())
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], check=False)


def fill(directory):
    with contextlib.suppress(OSError), open(directory / "filler", "wb") as f:
        while True:
            f.write(b"\0" * 4096)
            f.flush()


def test_full_state_directory_keeps_old_files_whole(state):
    with tmpfs(state.dir, "256k"):
        assert state.run("save", *GRANT).returncode == 0
        assert state.run("cache-save", "alice", "fp", "kt", 300, 0, "old").returncode == 0
        secret_before = (state.dir / ".korvidhelper_secret").read_bytes()
        cache_file = state.dir / ".cache" / "alice" / "korvid.cache"
        cache_before = cache_file.read_bytes()
        fill(state.dir)

        big = "x" * 20000  # larger than what is left
        for args in (("save", big, *GRANT[1:]), ("rotate", big), ("cache-save", "alice", "fp", "kt", 300, 0, big)):
            r = state.run(*args)
            assert r.returncode == 1, args
            assert b"No space left on device" in r.stderr, r.stderr
        assert (state.dir / ".korvidhelper_secret").read_bytes() == secret_before
        assert cache_file.read_bytes() == cache_before
        assert state.leftovers() == []
        r = state.run("read")
        assert r.returncode == 0 and r.stdout.startswith(GRANT[0].encode() + b"\n")
        assert state.run("cache-get", "alice", "fp", "kt").stdout == b"old"

        # A first agent ID on a full disk fails without leaving a file.
        (state.dir / ".korvidid").unlink()
        (state.dir / "filler").unlink()
        fill(state.dir)
        r = state.run("agent")
        if r.returncode == 0:  # the unlink freed a block; the ID must then be whole
            assert len((state.dir / ".korvidid").read_text()) == 36
        else:
            assert not (state.dir / ".korvidid").exists()
        assert state.leftovers() == []


def test_read_only_state_directory(state):
    with tmpfs(state.dir, "256k"):
        assert state.run("save", *GRANT).returncode == 0
        assert state.run("cache-save", "alice", "fp", "kt", 300, 1, "denied").returncode == 0
        r = subprocess.run(["mount", "-o", "remount,ro", str(state.dir)], capture_output=True)
        if r.returncode != 0:
            pytest.skip("cannot remount read-only here")
        for args in (("save", *GRANT), ("rotate", "x"), ("cache-save", "alice", "fp", "kt", 300, 0, "new")):
            r = state.run(*args)
            assert r.returncode == 1, args
            assert b"Read-only file system" in r.stderr, r.stderr
        # Reading still works.
        assert state.run("read").returncode == 0
        assert state.run("cache-get", "alice", "fp", "kt").stdout == b"denied"
        assert state.run("agent").returncode == 0
