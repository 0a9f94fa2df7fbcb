"""A host for the end-to-end tests of `authorize` and `authenticate`: the real
binary and its HTTPS companion, a temporary state directory (development
mode), configuration, a home directory, keys and certificates made by
ssh-keygen, and the reference server.

Every run gets a mount namespace of its own (when the machine allows it) in
which a tmpfs covers /run and the host's syslog socket paths lead to a
datagram socket that the test reads. So standard output is exactly what
sshd would receive, and every syslog entry can be searched for secrets. The
same namespace shows the trusted user CA keys under /run/korvid-e2e, a
root-only path as sshd requires for that file; nothing of this is visible
outside the run.

Every run is checked for leaked secrets: no password and no token that the
reference server issued or received appears in the syslog datagrams,
standard error or the log file.
"""

import base64
import functools
import hashlib
import json
import os
import pathlib
import re
import socket
import subprocess
import threading
import time
from dataclasses import dataclass, field

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
BINARY = pathlib.Path(os.environ.get("KORVID_BIN") or REPO / "build" / "dev" / "korvidhelper")
COMPANION = BINARY.parent / "korvidhelper-https"

SYSLOG_WARNING = (
    "[WARNING] Failed to connect to syslog. Logging only to stderr: Unix syslog delivery error\n"
)
# The fixed part of the grant's key derivation; files written by the program
# are decrypted independently of it with Python's AES-GCM.
GRANT_KEY_LABEL = b"korvidhelper-grant-key-v1"
SECRET_FILE = ".korvidhelper_secret"
AGENT_FILE = ".korvidid"

# Inside a run's namespace: where the test's CA keys directory appears.
CA_MOUNT = "/run/korvid-e2e"

# "<prio>Mmm dd hh:mm:ss korvidhelper[pid]: LEVEL: message"
SYSLOG_ENTRY = re.compile(rb"<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d korvidhelper\[(\d+)\]: (\w+): (.*)", re.S)

_NAMESPACE_SETUP = r"""
set -e
sock=$1; cadir=$2; shift 2
mount -t tmpfs -o mode=0755,size=1m korvid-e2e /run
: > /run/syslog
mount --bind "$sock" /run/syslog
if [ -e /dev/log ]; then mount --bind "$sock" /dev/log; fi
mkdir /run/korvid-e2e
mount --bind "$cadir" /run/korvid-e2e
exec "$@"
"""


@functools.lru_cache(maxsize=None)
def namespaces_available():
    try:
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                            "mount -t tmpfs -o size=1m probe /run"], capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return r.returncode == 0


# ---- grants ---------------------------------------------------------------------

def derive_grant_key(agent_id, salt):
    return hashlib.sha512(agent_id.encode() + GRANT_KEY_LABEL + salt).digest()[:32]


def decrypt_grant(state_dir):
    """The stored grant as a dict; fails unless the file is the encrypted form."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    state_dir = pathlib.Path(state_dir)
    agent_id = (state_dir / AGENT_FILE).read_text().strip()
    raw = base64.b64decode((state_dir / SECRET_FILE).read_bytes(), validate=True)
    plain = AESGCM(derive_grant_key(agent_id, raw[:16])).decrypt(raw[16:28], raw[28:], None)
    return json.loads(plain)


# ---- keys -------------------------------------------------------------------------

@dataclass
class OfferedKey:
    """A key or certificate as sshd describes it to the command (%t %f %k)."""
    type: str
    fingerprint: str
    base64: str
    comment: str = ""

    @property
    def line(self):
        return f"{self.type} {self.base64}" + (f" {self.comment}" if self.comment else "")

    @property
    def args(self):
        return ["-t", self.type, "-f", self.fingerprint, "-k", self.base64]


def _keygen(*args):
    return subprocess.run(["ssh-keygen", *map(str, args)], check=True, capture_output=True, text=True)


def read_pub(path):
    kind, b64, *rest = pathlib.Path(path).read_text().split(None, 2)
    fp = _keygen("-l", "-E", "sha256", "-f", path).stdout.split()[1]
    return OfferedKey(kind, fp, b64, rest[0].strip() if rest else "")


def make_key(directory, name, kind="ed25519", comment=None):
    """A new key pair; returns the public half as an OfferedKey."""
    path = pathlib.Path(directory) / name
    bits = ["-b", "256"] if kind == "ecdsa" else []
    _keygen("-q", "-t", kind, *bits, "-N", "", "-C", comment or name, "-f", path)
    return read_pub(f"{path}.pub")


def sign_cert(directory, ca_name, key_name, principals, identity="e2e"):
    """Signs `key_name`.pub with the CA `ca_name`; returns the certificate."""
    d = pathlib.Path(directory)
    args = ["-q", "-s", d / ca_name, "-I", identity]
    if principals:
        args += ["-n", ",".join(principals)]
    _keygen(*args, d / f"{key_name}.pub")
    return read_pub(d / f"{key_name}-cert.pub")


# ---- syslog -----------------------------------------------------------------------

class SyslogSink:
    """A datagram socket standing in for the syslog daemon, read all the
    time (the kernel queues only a few datagrams per socket)."""

    def __init__(self, path):
        self.path = str(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self.datagrams = []
        self._marks = 0
        self._thread = threading.Thread(target=self._drain, daemon=True)
        self._thread.start()

    def _drain(self):
        while True:
            try:
                data = self.sock.recv(1 << 17)
            except OSError:
                return
            with self._cond:
                if data.startswith(b"\0korvid-e2e-mark"):
                    self._marks += 1
                else:
                    self.datagrams.append(data)
                self._cond.notify_all()

    def sync(self):
        """Waits until every datagram sent before this call has been read."""
        with self._cond:
            want = self._marks + 1
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.sendto(b"\0korvid-e2e-mark", self.path)
        with self._cond:
            if not self._cond.wait_for(lambda: self._marks >= want, timeout=30):
                raise AssertionError("syslog sink did not catch up")
            return list(self.datagrams)

    def close(self):
        self.sock.close()


def parse_syslog(datagrams):
    """(level, message) for every datagram; fails on one that is malformed."""
    entries = []
    for d in datagrams:
        m = SYSLOG_ENTRY.fullmatch(d)
        assert m, d
        entries.append((m.group(3).decode(), m.group(4).decode("utf-8", "surrogateescape").removesuffix("\n")))
    return entries


# ---- runs -------------------------------------------------------------------------

@dataclass
class Run:
    argv: list
    status: int
    stdout: str
    stderr: str
    elapsed: float
    isolated: bool
    syslog: list = field(default_factory=list)  # raw datagrams of this run
    log_file: bytes = b""

    @property
    def keys(self):
        """Standard output as sshd reads it. Without a namespace of its own the
        run may only add the syslog warning in front of it."""
        if not self.isolated and self.stdout.startswith(SYSLOG_WARNING):
            return self.stdout[len(SYSLOG_WARNING):]
        return self.stdout

    def entries(self):
        """(level, message) pairs of the log file (one JSON object per line)."""
        out = []
        for line in self.log_file.splitlines():
            obj = json.loads(line)
            out.append((obj["L"], obj["M"]))
        return out

    def messages(self, level=None):
        return [m for (lvl, m) in self.entries() if level in (None, lvl)]

    def syslog_entries(self):
        return parse_syslog(self.syslog)


class Host:
    """One host's view: state directory, configuration, the account's home."""

    def __init__(self, root, pki=None):
        self.root = pathlib.Path(root)
        self.root.mkdir(parents=True, exist_ok=True)
        self.workdir = self.root / "wd"          # the program's working directory
        self.state = self.root / "_bin"          # ../_bin from there, in development mode
        self.cfg = self.root / "cfg"
        self.home = self.root / "home"
        self.cadir = self.root / "ca"            # appears as CA_MOUNT inside a run
        for d, mode in ((self.workdir, 0o755), (self.state, 0o700), (self.cfg, 0o755),
                        (self.home, 0o755), (self.cadir, 0o755)):
            d.mkdir(exist_ok=True)
            d.chmod(mode)
        (self.home / ".ssh").mkdir(mode=0o700, exist_ok=True)
        self.pki = pki
        self.secrets = set()  # texts that must never appear in a log
        self.servers = []     # reference servers whose tokens must never appear in a log
        self.sink = SyslogSink(self.root / "syslog.sock") if namespaces_available() else None
        self._runs = 0

    def close(self):
        if self.sink:
            self.sink.close()

    # -- files --

    def configure(self, server=None, settings=None):
        """Writes config.yml: `server` (a RefServer or an api-host text) sets
        api-host and trusts the test CA; `settings` maps keys to values."""
        values = {}
        if server is not None:
            values["api-host"] = server if isinstance(server, str) else server.host
            if self.pki is not None:
                values["ca-trust"] = str(self.pki["ca"])
            if not isinstance(server, str):
                self.watch(server)
        values.update(settings or {})
        text = "".join(f"{k}: {json.dumps(v)}\n" for k, v in values.items())
        (self.cfg / "config.yml").write_text(text)

    def authorized_keys(self, *lines, name=".ssh/authorized_keys"):
        path = self.home / name
        path.write_text("".join(line + "\n" for line in lines))
        path.chmod(0o600)
        return path

    def ca_keys(self, *keys):
        """The trusted user CA keys file; returns its path as the program sees it."""
        path = self.cadir / "user_ca_keys"
        path.write_text("".join(k.line + "\n" for k in keys))
        path.chmod(0o644)
        return f"{CA_MOUNT}/user_ca_keys"

    def watch(self, server):
        if server not in self.servers:
            self.servers.append(server)

    def grant(self):
        return decrypt_grant(self.state)

    def agent_id(self):
        return (self.state / AGENT_FILE).read_text()

    def cache_file(self, user="root"):
        return self.state / ".cache" / user / "korvid.cache"

    # -- runs --

    def known_secrets(self):
        found = set(self.secrets)
        for srv in self.servers:
            with srv.state.lock:
                found.update(srv.state.issued)
                found.update(srv.state.refresh_tokens)
                found.update(p for p in srv.state.users.values() if p)
                recorded = list(srv.state.requests)
            for rq in recorded:
                auth = rq.header("Authorization") or ""
                if auth.startswith("Bearer "):
                    found.add(auth[len("Bearer "):])
                try:
                    body = json.loads(rq.body) if rq.body.startswith(b"{") else {}
                except ValueError:
                    body = {}
                for k in ("password", "refresh_token", "access_token"):
                    if isinstance(body.get(k), str):
                        found.add(body[k])
        # Short texts would match by accident (and the empty text always does).
        return {s for s in found if len(s) >= 6}

    def argv(self, args, debug=True, log=None):
        argv = [str(BINARY), *map(str, args), "--config-path", str(self.cfg)]
        if debug:
            argv.append("--debug")
        if log is not None:
            argv += ["--log", str(log)]
        return argv

    def wrap(self, argv):
        """argv run in the run's own namespace (when the machine allows one)."""
        if self.sink is None:
            return argv
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", _NAMESPACE_SETUP, "sh",
                self.sink.path, str(self.cadir), *argv]

    def env(self, extra=None):
        env = dict(os.environ)
        env.update({"HOME": str(self.home), "mode": "dev", "LC_ALL": "C"})
        env.update(extra or {})
        return env

    def run(self, *args, stdin=subprocess.DEVNULL, input=None, debug=True, timeout=120, env=None,
            check_secrets=True, tty=None):
        """Runs the binary to its end. With `tty`, standard input and output are
        a new pseudo-terminal and tty(master_fd) does the typing; it returns
        what the terminal showed, which becomes the run's stdout."""
        if not BINARY.is_file() or not COMPANION.is_file():
            raise AssertionError(f"binary or companion not built: {BINARY}, {COMPANION} (set KORVID_BIN)")
        self._runs += 1
        log = self.root / f"run{self._runs}.log"
        argv = self.argv(args, debug=debug, log=log)
        before = len(self.sink.sync()) if self.sink else 0
        popen = dict(cwd=self.workdir, env=self.env(env), stderr=subprocess.PIPE)
        start = time.monotonic()
        if tty is None:
            proc = subprocess.Popen(self.wrap(argv), stdin=subprocess.PIPE if input is not None else stdin,
                                    stdout=subprocess.PIPE, **popen)
            out, err = proc.communicate(input, timeout=timeout)
        else:
            master, slave = os.openpty()
            try:
                proc = subprocess.Popen(self.wrap(argv), stdin=slave, stdout=slave, start_new_session=True,
                                        **popen)
                os.close(slave)
                slave = -1
                try:
                    out = tty(master).encode("utf-8", "surrogateescape")
                finally:
                    if proc.poll() is None:
                        proc.kill()
                    err = proc.stderr.read()
                    proc.wait(timeout=timeout)
            finally:
                os.close(master)
                if slave >= 0:
                    os.close(slave)
        elapsed = time.monotonic() - start
        r = Run(argv=argv, status=proc.returncode,
                stdout=out.decode("utf-8", "surrogateescape"),
                stderr=err.decode("utf-8", "surrogateescape"),
                elapsed=elapsed, isolated=self.sink is not None,
                syslog=self.sink.sync()[before:] if self.sink else [],
                log_file=log.read_bytes() if log.exists() else b"")
        if r.isolated:
            assert r.syslog, f"no syslog datagram from {argv}: {r.stderr}"
            parse_syslog(r.syslog)
        if check_secrets:
            assert_no_secrets(self.known_secrets(), r)
        return r

    def authorize(self, key, *extra, user="root", uid="0", test=False, **kw):
        args = ["authorize", "-u", user, "-h", self.home, *key.args, "-U", uid, *extra]
        if test:
            args.append("--test")
        return self.run(*args, **kw)

    def enrol(self, server, user="admin", password="s3cret"):
        """Enrols through the real `authenticate`; returns the stored grant."""
        self.watch(server)
        self.secrets.add(password)
        r = self.run("authenticate", "-u", user, "-p", password)
        assert (r.status, r.keys) == (0, SUCCESS_LINE), (r.stdout, r.stderr)
        return self.grant()


SUCCESS_LINE = "\x1b[32m[SUCCESS] Successfully authenticated\x1b[0m\n"


def red(text):
    return f"\x1b[31m[ERROR] {text}\x1b[0m\n"


def assert_no_secrets(secrets, r):
    places = {"stderr": r.stderr.encode("utf-8", "surrogateescape"), "log file": r.log_file,
              "syslog": b"\n".join(r.syslog)}
    for name, data in places.items():
        for s in secrets:
            assert s.encode() not in data, f"{s!r} appears in {name} of {r.argv}"


# ---- fixtures (imported by the test modules) ---------------------------------------

@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    """A test CA and the reference server's certificate for 127.0.0.1."""
    import https_support as hs
    d = tmp_path_factory.mktemp("pki")
    ca = hs.make_ca(d, "testca")
    return {"ca": ca[0], "leaf": hs.make_leaf(d, "refserver", ca, "IP:127.0.0.1,DNS:localhost")}


@pytest.fixture
def server(pki):
    from refserver import RefServer
    srv = RefServer(*pki["leaf"]).start()
    yield srv
    srv.close()


@pytest.fixture(scope="session")
def keys(tmp_path_factory):
    """Keys made by ssh-keygen: alice (ed25519), bob (ecdsa), a user CA and
    carol's certificate from it for the principals carol and ops."""
    d = tmp_path_factory.mktemp("sshkeys")
    k = {
        "alice": make_key(d, "alice", comment="alice@laptop"),
        "bob": make_key(d, "bob", "ecdsa"),
        "user_ca": make_key(d, "user_ca", comment="user-ca"),
        "carol": make_key(d, "carol"),
    }
    k["carol_cert"] = sign_cert(d, "user_ca", "carol", ["carol", "ops"])
    return k


@pytest.fixture
def host(tmp_path, pki):
    h = Host(tmp_path / "host", pki)
    yield h
    h.close()


needs_namespace = pytest.mark.skipif(not namespaces_available(),
                                     reason="no mount namespace here for a root-only CA keys path")
