"""A private OpenSSH server on 127.0.0.1 whose AuthorizedKeysCommand is the
installed korvidhelper, plus the accounts, keys and certificates it serves.

sshd insists that the command and every directory above it belong to root
and are not group- or world-writable, so the binaries are installed into a
fresh root-owned directory under /opt; the configuration directory and the
trusted CA keys file live there too (the program reads the CA file only when
the whole path up to "/" is root's). sshd hands the command a bare
environment, so the program keeps its state in the system state directory;
whatever was there before is moved aside for the session and put back
afterwards.

Everything the session creates (accounts, home directories, the install
directory, the state directory and its parents, /run/sshd, the client's
~/.ssh, records sshd appends to the login accounting files) is removed again
by Machine.restore, which the session fixture runs even when tests fail.
"""

import contextlib
import fcntl
import json
import os
import pathlib
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

REPO = pathlib.Path(__file__).resolve().parents[3]
BINARY = pathlib.Path(os.environ.get("KORVID_BIN") or REPO / "build" / "dev" / "korvidhelper")
COMPANION_NAME = "korvidhelper-https"
REFSERVER = REPO / "tests" / "e2e" / "refserver.py"

# Nothing listens on port 1: "no server reachable".
UNREACHABLE = "https://127.0.0.1:1"

SSHD = "/usr/sbin/sshd"
SSH = "/usr/bin/ssh"
SSH_KEYGEN = "/usr/bin/ssh-keygen"
STATE_DIR = pathlib.Path("/var/opt/orvendal/keyfleet")
PRIVSEP_DIR = pathlib.Path("/run/sshd")
LOGIN_RECORDS = ("/var/log/btmp", "/var/log/wtmp", "/var/log/lastlog", "/var/run/utmp")
ACCOUNT_FILES = ("/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow", "/etc/subuid",
                 "/etc/subgid")

# The README's line without -C "%C" and -D "%D": sshd 9.2 does not expand
# those two tokens for AuthorizedKeysCommand and drops the connection
# ("percent_expand: failed") on every login that reaches the command. The
# configuration directory is added where the line is used.
AUTHORIZED_KEYS_COMMAND_ARGS = "authorize -u %u -h %h -t %t -f %f -k %k -U %U"

# What ssh-keygen calls each key type, what sshd's %t says for it and the
# algorithm names a client uses to offer exactly the plain key or only its
# certificate.
KEY_KINDS = {
    "ed25519": dict(keygen=["-t", "ed25519"], plain="ssh-ed25519",
                    cert="ssh-ed25519-cert-v01@openssh.com",
                    offer_plain="ssh-ed25519",
                    offer_cert="ssh-ed25519-cert-v01@openssh.com"),
    "ecdsa": dict(keygen=["-t", "ecdsa", "-b", "256"], plain="ecdsa-sha2-nistp256",
                  cert="ecdsa-sha2-nistp256-cert-v01@openssh.com",
                  offer_plain="ecdsa-sha2-nistp256",
                  offer_cert="ecdsa-sha2-nistp256-cert-v01@openssh.com"),
    "rsa": dict(keygen=["-t", "rsa", "-b", "2048"], plain="ssh-rsa",
                cert="ssh-rsa-cert-v01@openssh.com",
                offer_plain="rsa-sha2-512,rsa-sha2-256",
                offer_cert="rsa-sha2-512-cert-v01@openssh.com,rsa-sha2-256-cert-v01@openssh.com"),
}


def run_checked(argv, **kw):
    proc = subprocess.run(argv, capture_output=True, text=True, **kw)
    if proc.returncode != 0:
        raise RuntimeError(f"{argv!r} exited {proc.returncode}: {proc.stderr.strip()}")
    return proc


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, deadline_s=15.0):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            return False
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.settimeout(0.5)
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.05)
    return False


class Machine:
    """Remembers what the session changes outside its temporary directories and undoes it."""

    def __init__(self):
        self._undo = []
        self.problems = []

    def on_restore(self, action, what):
        self._undo.append((action, what))

    def restore(self):
        while self._undo:
            action, what = self._undo.pop()
            try:
                action()
            except Exception as exc:  # keep undoing the rest, report at the end
                self.problems.append(f"{what}: {exc}")
        return self.problems

    # --- pieces of the machine the session touches -------------------------

    def make_dir_if_missing(self, path, mode):
        """Creates path (and missing parents); they are removed again at the end."""
        path = pathlib.Path(path)
        missing = []
        p = path
        while not p.exists():
            missing.append(p)
            p = p.parent
        for p in reversed(missing):
            p.mkdir(mode=mode)
            os.chmod(p, mode)
            self.on_restore(lambda p=p: shutil.rmtree(p, ignore_errors=False) if p.exists() else None,
                            f"remove {p}")

    def move_aside(self, path):
        """Moves an existing path out of the way for the session and puts it back afterwards."""
        path = pathlib.Path(path)
        if not path.exists() and not path.is_symlink():
            return
        backup = path.with_name(f".{path.name}.korvid-e2e-saved.{secrets.token_hex(4)}")
        os.rename(path, backup)

        def put_back():
            if path.exists() or path.is_symlink():
                if path.is_dir() and not path.is_symlink():
                    shutil.rmtree(path)
                else:
                    path.unlink()
            os.rename(backup, path)
        self.on_restore(put_back, f"restore {path} from {backup}")

    def hold_session_lock(self):
        # The lock lives on this very file, so that it leaves nothing behind.
        fd = os.open(__file__, os.O_RDONLY | os.O_CLOEXEC)
        fcntl.flock(fd, fcntl.LOCK_EX)
        self.on_restore(lambda: os.close(fd), "release the session lock")

    def keep_login_records(self):
        """sshd appends to the login accounting files; cut them back to their old length."""
        sizes = {}
        for name in LOGIN_RECORDS:
            with contextlib.suppress(FileNotFoundError):
                sizes[name] = os.stat(name).st_size

        def cut_back():
            for name, size in sizes.items():
                with contextlib.suppress(FileNotFoundError):
                    if os.stat(name).st_size > size:
                        os.truncate(name, size)
        self.on_restore(cut_back, "login accounting files")

    def keep_account_files(self):
        """useradd and userdel leave the previous state in "-" backups (a test
        account among them); those go back to what they were. The account
        files themselves must come back unchanged through userdel."""
        before = {}
        for name in ACCOUNT_FILES:
            for path in (name, name + "-"):
                try:
                    before[path] = pathlib.Path(path).read_bytes()
                except FileNotFoundError:
                    before[path] = None

        def check_and_restore():
            changed = []
            for path, content in before.items():
                p = pathlib.Path(path)
                if path.endswith("-"):
                    if content is None:
                        with contextlib.suppress(FileNotFoundError):
                            p.unlink()
                    elif p.read_bytes() != content:
                        with open(p, "r+b") as f:  # in place: owner and mode stay
                            f.write(content)
                            f.truncate()
                elif (p.read_bytes() if p.exists() else None) != content:
                    changed.append(path)
            if changed:
                raise RuntimeError(f"account files differ from before the session: {changed}")
        self.on_restore(check_and_restore, "account files")

    def remove_if_created(self, path):
        """For a directory another program may create during the session (ssh's ~/.ssh)."""
        path = pathlib.Path(path)
        if path.exists():
            return

        def remove():
            if path.is_dir():
                shutil.rmtree(path)
        self.on_restore(remove, f"remove {path}")


@dataclass
class Installation:
    """The binaries in a root-owned directory, and the program's configuration directory."""
    root: pathlib.Path
    binary: pathlib.Path
    config_dir: pathlib.Path
    log_file: pathlib.Path
    has_companion: bool

    @classmethod
    def create(cls, machine, source=BINARY):
        root = pathlib.Path(tempfile.mkdtemp(prefix="korvid-e2e.", dir="/opt"))
        machine.on_restore(lambda: shutil.rmtree(root), f"remove {root}")
        os.chmod(root, 0o755)
        bindir = root / "bin"
        bindir.mkdir(mode=0o755)
        # The README's install command.
        run_checked(["install", "-m", "0755", str(source), str(bindir / "korvidhelper")])
        companion = source.parent / COMPANION_NAME
        if companion.is_file():
            run_checked(["install", "-m", "0755", str(companion), str(bindir / COMPANION_NAME)])
        config_dir = root / "etc"
        config_dir.mkdir(mode=0o755)
        logdir = root / "log"
        logdir.mkdir(mode=0o700)
        return cls(root=root, binary=bindir / "korvidhelper", config_dir=config_dir,
                   log_file=logdir / "korvidhelper.log", has_companion=companion.is_file())

    def write_config(self, text):
        path = self.config_dir / "config.yml"
        path.write_text(text)
        os.chmod(path, 0o644)
        with contextlib.suppress(FileNotFoundError):
            self.log_file.unlink()

    def install_root_file(self, name, text, mode=0o644):
        path = self.config_dir / name
        path.write_text(text)
        os.chmod(path, mode)
        return path

    def program_log(self):
        """(level, message) pairs of the program's JSON log file (it holds the last run only)."""
        try:
            raw = self.log_file.read_text(errors="replace")
        except FileNotFoundError:
            return []
        entries = []
        for line in raw.splitlines():
            try:
                obj = json.loads(line)
                entries.append((obj.get("L"), obj.get("M")))
            except ValueError:
                entries.append(("?", line))
        return entries

    def run(self, *args, stdin=subprocess.DEVNULL, timeout=60):
        """Runs the installed binary as sshd would: bare environment, working directory /."""
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
               "HOME": "/root", "USER": "root", "LOGNAME": "root"}
        return subprocess.run([str(self.binary), *args, "--config-path", str(self.config_dir)],
                              stdin=stdin, capture_output=True, text=True, env=env, cwd="/",
                              timeout=timeout)


@dataclass
class Key:
    kind: str
    path: pathlib.Path  # private key; the public half is path + ".pub"

    @property
    def public_line(self):
        return pathlib.Path(f"{self.path}.pub").read_text().strip()

    @property
    def public(self):
        """key type and base64, as sshd's %t and %k and SSH_USER_AUTH show them."""
        return " ".join(self.public_line.split()[:2])

    @property
    def cert_path(self):
        return pathlib.Path(f"{self.path}-cert.pub")

    @property
    def certificate(self):
        return " ".join(self.cert_path.read_text().split()[:2])


class KeyMaker:
    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        os.chmod(self.dir, 0o700)

    def new(self, kind, name):
        path = self.dir / name
        run_checked([SSH_KEYGEN, "-q", *KEY_KINDS[kind]["keygen"], "-N", "", "-C", name,
                     "-f", str(path)])
        return Key(kind, path)

    def certify(self, ca, kind, name, principals, key_id=None):
        """A fresh key of the given kind with a certificate signed by ca for the principals."""
        key = self.new(kind, name)
        argv = [SSH_KEYGEN, "-q", "-s", str(ca.path), "-I", key_id or name, "-V", "-5m:+1h"]
        if principals:
            argv += ["-n", ",".join(principals)]
        run_checked(argv + [f"{key.path}.pub"])
        return key


@dataclass
class Account:
    name: str
    uid: int
    gid: int
    home: pathlib.Path

    @classmethod
    def create(cls, machine):
        name = "kvt" + secrets.token_hex(4)
        run_checked(["useradd", "-m", "-s", "/bin/sh", "-c", "korvid e2e", name])
        machine.on_restore(lambda: delete_account(name), f"delete account {name}")
        # useradd leaves "!" in the shadow file, which sshd refuses without PAM.
        run_checked(["usermod", "-p", "*", name])
        pw = pwd.getpwnam(name)
        return cls(name=name, uid=pw.pw_uid, gid=pw.pw_gid, home=pathlib.Path(pw.pw_dir))

    def own(self, path):
        os.chown(path, self.uid, self.gid)

    def ssh_dir(self):
        d = self.home / ".ssh"
        if not d.exists():
            d.mkdir(mode=0o700)
            self.own(d)
        return d

    def write_file(self, relative, text, mode=0o600):
        path = self.home / relative
        if path.parent == self.home / ".ssh":
            self.ssh_dir()
        path.write_text(text)
        os.chmod(path, mode)
        self.own(path)
        return path

    def authorize(self, *lines, mode=0o600):
        return self.write_file(".ssh/authorized_keys", "".join(f"{line}\n" for line in lines), mode)


def delete_account(name):
    # A session that just ended may still hold the account for a moment.
    for _ in range(50):
        proc = subprocess.run(["userdel", "-r", "-f", name], capture_output=True, text=True)
        if proc.returncode in (0, 6):  # 6: already gone
            break
        time.sleep(0.1)
    else:
        raise RuntimeError(f"userdel {name}: {proc.stderr.strip()}")
    with contextlib.suppress(KeyError):
        pwd.getpwnam(name)
        raise RuntimeError(f"account {name} still exists")


@dataclass
class Login:
    status: int
    stdout: str
    stderr: str
    seconds: float

    @property
    def accepted(self):
        return self.status == 0

    @property
    def refused(self):
        return self.status == 255 and "Permission denied" in self.stderr


# Inside the session: the accepted key (ExposeAuthInfo) between markers, so
# that a forced command shows as the absence of the markers.
SHOW_AUTH = 'echo korvid-auth-begin; cat "$SSH_USER_AUTH"; echo korvid-auth-end'


class Sshd:
    """One foreground sshd on 127.0.0.1 with its own host key and configuration."""

    def __init__(self, workdir, command, client_dir, extra=()):
        self.dir = pathlib.Path(workdir)
        self.command = command
        self.client_dir = pathlib.Path(client_dir)
        self.extra = list(extra)
        self.proc = None
        self.port = None
        self.log_path = self.dir / "sshd.log"
        self.known_hosts = self.client_dir / f"known_hosts.{self.dir.name}"

    def start(self):
        host_key = self.dir / "ssh_host_ed25519_key"
        if not host_key.exists():
            run_checked([SSH_KEYGEN, "-q", "-t", "ed25519", "-N", "", "-f", str(host_key)])
        for attempt in range(5):
            self.port = free_port()
            config = self.dir / "sshd_config"
            config.write_text("\n".join([
                f"Port {self.port}",
                "ListenAddress 127.0.0.1",
                f"HostKey {host_key}",
                "PidFile none",
                "UsePAM no",
                "LogLevel DEBUG3",
                "ExposeAuthInfo yes",
                "AuthorizedKeysFile none",
                f"AuthorizedKeysCommand {self.command}",
                "AuthorizedKeysCommandUser root",
                "PubkeyAuthentication yes",
                "PasswordAuthentication no",
                "KbdInteractiveAuthentication no",
                "PermitRootLogin no",
                "StrictModes yes",
                "UseDNS no",
                "PrintMotd no",
                "PrintLastLog no",
                "MaxStartups 100",
                "MaxAuthTries 20",
                *self.extra,
                "",
            ]))
            run_checked([SSHD, "-t", "-f", str(config)])
            log = open(self.log_path, "ab")
            self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", str(config)],
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         start_new_session=True)
            log.close()
            if wait_listening(self.port, self.proc):
                break
            self.stop()
        else:
            raise RuntimeError(f"sshd did not start:\n{self.log_path.read_text(errors='replace')}")
        host_pub = pathlib.Path(f"{host_key}.pub").read_text().split()
        self.known_hosts.write_text(f"[127.0.0.1]:{self.port} {host_pub[0]} {host_pub[1]}\n")
        return self

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            # The listener only: sessions are its children in their own process groups.
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def log_mark(self):
        try:
            return self.log_path.stat().st_size
        except FileNotFoundError:
            return 0

    def log_since(self, mark):
        with open(self.log_path, "rb") as f:
            f.seek(mark)
            return f.read().decode("utf-8", "replace")

    def login(self, account, key, offer=None, command=SHOW_AUTH, timeout=60):
        """One ssh login as account with key; offer limits the public-key algorithms offered."""
        argv = [SSH, "-F", "/dev/null",
                "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none",
                "-o", f"UserKnownHostsFile={self.known_hosts}",
                "-o", "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes",
                "-o", "PreferredAuthentications=publickey", "-o", "ConnectTimeout=20",
                "-o", "LogLevel=ERROR",
                "-p", str(self.port), "-i", str(key.path)]
        if offer:
            argv += ["-o", f"PubkeyAcceptedAlgorithms={offer}"]
        argv += [f"{account.name}@127.0.0.1", command]
        start = time.monotonic()
        proc = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout)
        return Login(proc.returncode, proc.stdout, proc.stderr, time.monotonic() - start)


def auth_lines_of(login):
    """The SSH_USER_AUTH lines printed by SHOW_AUTH, or None when the command did not run."""
    out = login.stdout.splitlines()
    if "korvid-auth-begin" not in out or "korvid-auth-end" not in out:
        return None
    return out[out.index("korvid-auth-begin") + 1:out.index("korvid-auth-end")]


RELEVANT_SSHD = ("Accepted", "Failed", "AuthorizedKeysCommand", "korvidhelper", "refused",
                 "not from a permitted host", "principal", "Certificate", "error", "fatal",
                 "rejected", "Authentication tried", "matching", "user_key_allowed",
                 "subprocess", "Connection closed", "invalid", "percent_expand")


def relevant_sshd_lines(text, limit=400):
    """sshd's lines about authentication and the command, and everything the command wrote."""
    lines = [line for line in text.splitlines()
             if any(word in line for word in RELEVANT_SSHD) or "\t" in line]
    if len(lines) > limit:
        lines = [f"... {len(lines) - limit} earlier lines left out"] + lines[-limit:]
    return "\n".join(lines)


class RefServer:
    """The reference server (tests/e2e/refserver.py) in this process, on
    loopback, with a certificate from a test CA that the program is told to
    trust through ca-trust."""

    USER, PASSWORD = "admin", "s3cret"  # the reference server's built-in account

    def __init__(self, workdir):
        self.dir = pathlib.Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.server = None
        self.ca_file = None
        self.url = None

    @staticmethod
    def _modules():
        e2e = str(REFSERVER.parent)
        if e2e not in sys.path:
            sys.path.append(e2e)
        import https_support
        import refserver
        return refserver, https_support

    def start(self):
        refserver, https_support = self._modules()
        ca = https_support.make_ca(self.dir, "korvid-e2e-ca")
        cert, key = https_support.make_leaf(self.dir, "refserver", ca, "IP:127.0.0.1")
        self.ca_file = ca[0]
        self.server = refserver.RefServer(str(cert), str(key)).start()
        self.url = f"https://127.0.0.1:{self.server.port}"
        self._refserver = refserver
        return self

    def enrol(self, installation):
        """authenticate with the server's account; the grant lands in the state directory."""
        proc = installation.run("authenticate", "-u", self.USER, "-p", self.PASSWORD)
        if "Successfully authenticated" not in proc.stdout:
            raise AssertionError(f"enrolment failed (status {proc.returncode}):\n"
                                 f"{proc.stdout}\n{proc.stderr}")

    def decide(self, deny, output, max_age=None, delay_seconds=0):
        """Every authorize call from now on gets this decision, cacheable for max_age seconds."""
        headers = {"Cache-Control": f"max-age={max_age}"} if max_age is not None else {}
        reply = self._refserver.Reply(200, {"Deny": deny, "Output": output}, headers,
                                      delay=delay_seconds)
        self.server.set(self._refserver.AUTHORIZE, reply)

    def authorize_requests(self, account):
        found = []
        for request in self.server.requests:
            if request.path != self._refserver.AUTHORIZE:
                continue
            try:
                body = json.loads(request.body)
            except ValueError:
                continue
            if isinstance(body, dict) and body.get("Account") == account:
                found.append(body)
        return found

    def stop(self):
        if self.server is not None:
            self.server.close()
            self.server = None

    def report(self):
        if self.server is None:
            return "(stopped)"
        return "\n".join(f"{r.method} {r.path} {r.body[:300]!r}" for r in self.server.requests)
