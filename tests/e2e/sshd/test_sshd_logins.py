"""Real logins: OpenSSH's sshd runs the installed korvidhelper as its
AuthorizedKeysCommand and OpenSSH's ssh logs in with keys and certificates
made by ssh-keygen. sshd looks at no authorized_keys file of its own, so
whatever it accepts, the program printed.
"""

import os
import pathlib
from concurrent.futures import ThreadPoolExecutor

import pytest

from . import harness
from .harness import KEY_KINDS, UNREACHABLE, Sshd, auth_lines_of


@pytest.fixture(scope="module")
def user_keys(keys):
    return {kind: keys.new(kind, f"user-{kind}") for kind in KEY_KINDS}


@pytest.fixture(scope="module")
def cas(keys):
    return {kind: keys.new(kind, f"ca-{kind}") for kind in KEY_KINDS}


def trust(rig, *cas_):
    """Installs a root-owned trusted CA keys file (the whole path must be root's) and gives its path."""
    return str(rig.installation.install_root_file(
        "user_ca_keys", "".join(f"{ca.public_line}\n" for ca in cas_)))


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


class TestReadmeLine:
    """The sshd_config line that the README tells administrators to use."""

    @pytest.fixture
    def readme_sshd(self, installation, client_dir):
        readme = (harness.REPO / "README.md").read_text()
        lines = [line.strip() for line in readme.splitlines()
                 if line.strip().startswith("AuthorizedKeysCommand ")]
        assert lines, "the README shows no AuthorizedKeysCommand line"
        words = lines[0].split(None, 2)
        assert pathlib.PurePath(words[1]).name == "korvidhelper", lines[0]
        command = f"{installation.binary} {words[2]} --config-path {installation.config_dir}"
        workdir = installation.root / "sshd-readme"
        workdir.mkdir(mode=0o700, exist_ok=True)
        server = Sshd(workdir, command, client_dir).start()
        yield server
        server.stop()

    def test_readme_line_lets_a_listed_key_in(self, rig, readme_sshd, user_keys):
        key = user_keys["ed25519"]
        rig.account.authorize(key.public_line)
        mark = readme_sshd.log_mark()
        login = readme_sshd.login(rig.account, key)
        assert login.accepted, (f"login refused (status {login.status}): {login.stderr}\n"
                                + harness.relevant_sshd_lines(readme_sshd.log_since(mark)))
        assert auth_lines_of(login) == [f"publickey {key.public}"]


class TestNoServer:
    """The server cannot be reached: the failure mode decides between the local lines and nothing."""

    @pytest.mark.parametrize("mode, accepted", [(None, True), ("fail_open", True),
                                                ("fail_closed", False)])
    def test_failure_mode_decides_for_a_key_in_authorized_keys(self, rig, user_keys, mode, accepted):
        key = user_keys["ed25519"]
        rig.account.authorize(key.public_line)
        rig.configure(failure_mode=mode)
        login = rig.login(key)
        if accepted:
            expect_accepted(login, key.public)
            assert "Proceeding with the local keys." in rig.sshd_log()
        else:
            expect_refused(login)
            assert (f"Auth Denied: Connection to {UNREACHABLE} could not be established."
                    " Local policy prohibits offline fallback.") in rig.sshd_log()

    def test_other_keys_stay_out_when_failing_open(self, rig, user_keys, keys):
        rig.account.authorize(user_keys["ed25519"].public_line)
        stranger = keys.new("ed25519", "stranger")
        expect_refused(rig.login(stranger))
        assert "Proceeding with the local keys." in rig.sshd_log()


class TestKeyKinds:
    @pytest.mark.parametrize("kind", list(KEY_KINDS))
    def test_plain_key(self, rig, user_keys, kind):
        key = user_keys[kind]
        rig.account.authorize(key.public_line)
        expect_accepted(rig.login(key, offer=KEY_KINDS[kind]["offer_plain"]), key.public)

    @pytest.mark.parametrize("kind", list(KEY_KINDS))
    def test_certificate(self, rig, keys, cas, kind):
        # Every CA is trusted; the one of the same kind signs.
        rig.configure(TrustedUserCAkeys=trust(rig, *cas.values()))
        cert = keys.certify(cas[kind], kind, f"cert-{kind}-{rig.account.name}", [rig.account.name])
        login = rig.login(cert, offer=KEY_KINDS[kind]["offer_cert"])
        expect_accepted(login, cert.certificate)
        assert f'Accepted certificate ID "cert-{kind}-{rig.account.name}"' in rig.sshd_log()


class TestCertificatePrincipals:
    def test_principals_file_decides(self, rig, keys, cas):
        ca = cas["ed25519"]
        rig.configure(TrustedUserCAkeys=trust(rig, ca),
                      AuthorizedPrincipalsFile=".ssh/authorized_principals")
        rig.account.write_file(".ssh/authorized_principals", "# deploy roles\nops-team\nwebadmin\n")
        listed = keys.certify(ca, "ed25519", f"listed-{rig.account.name}", ["auditor", "webadmin"])
        unlisted = keys.certify(ca, "ed25519", f"unlisted-{rig.account.name}",
                                ["auditor", rig.account.name])
        offer = KEY_KINDS["ed25519"]["offer_cert"]

        expect_accepted(rig.login(listed, offer=offer), listed.certificate)
        assert f'Accepted certificate ID "listed-{rig.account.name}"' in rig.sshd_log()

        expect_refused(rig.login(unlisted, offer=offer))
        assert "Certificate principals do not match any authorized principals." in rig.sshd_log()

    @pytest.mark.parametrize("names_account", [True, False])
    def test_without_principals_file_the_account_name_must_be_a_principal(
            self, rig, keys, cas, names_account):
        ca = cas["ecdsa"]
        rig.configure(TrustedUserCAkeys=trust(rig, ca), AuthorizedPrincipalsFile="none")
        principals = ["auditor", rig.account.name] if names_account else ["auditor", "webadmin"]
        cert = keys.certify(ca, "ed25519", f"cert-{rig.account.name}", principals)
        login = rig.login(cert, offer=KEY_KINDS["ed25519"]["offer_cert"])
        if names_account:
            expect_accepted(login, cert.certificate)
        else:
            expect_refused(login)
            # The CA line reached sshd, and sshd itself held the account name against the certificate.
            assert "Certificate invalid: name is not a listed principal" in rig.sshd_log()


NOT_PERMITTED = "with correct key but not from a permitted host"


class TestOptionsReachSshd:
    def test_from_option_of_the_key_line(self, rig, user_keys):
        key = user_keys["ed25519"]
        rig.account.authorize(f'from="10.9.9.9" {key.public_line}')
        expect_refused(rig.login(key))
        assert f"Authentication tried for {rig.account.name} {NOT_PERMITTED}" in rig.sshd_log()

    def test_command_option_of_the_key_line(self, rig, user_keys):
        key = user_keys["ed25519"]
        rig.account.authorize(f'no-pty,command="echo forced by key line" {key.public_line}')
        login = rig.login(key)
        assert login.accepted, login.stderr
        assert login.stdout == "forced by key line\n"

    @pytest.mark.parametrize("options, forced_output", [
        ('command="echo forced by principal"', "forced by principal\n"),
        ('from="10.9.9.9"', None),
    ])
    def test_options_of_the_principals_line(self, rig, keys, cas, options, forced_output):
        ca = cas["ed25519"]
        rig.configure(TrustedUserCAkeys=trust(rig, ca),
                      AuthorizedPrincipalsFile=".ssh/authorized_principals")
        rig.account.write_file(".ssh/authorized_principals", f"{options} ops-team\n")
        cert = keys.certify(ca, "ed25519", f"opt-{rig.account.name}", ["ops-team"])
        login = rig.login(cert, offer=KEY_KINDS["ed25519"]["offer_cert"])
        if forced_output is not None:
            assert login.accepted, login.stderr
            assert login.stdout == forced_output
        else:
            expect_refused(login)
            assert f"Authentication tried for {rig.account.name} {NOT_PERMITTED}" in rig.sshd_log()


class TestUnsafeAuthorizedKeys:
    """sshd would not read these files itself; the key in them must not get through either."""

    @staticmethod
    def group_writable(rig, key):
        rig.account.authorize(key.public_line, mode=0o620)

    @staticmethod
    def world_writable(rig, key):
        rig.account.authorize(key.public_line, mode=0o602)

    @staticmethod
    def symlink(rig, key):
        real = rig.account.write_file(".ssh/keys-elsewhere", key.public_line + "\n")
        os.symlink(real, rig.account.home / ".ssh" / "authorized_keys")

    @staticmethod
    def ssh_dir_group_writable(rig, key):
        rig.account.authorize(key.public_line)
        os.chmod(rig.account.home / ".ssh", 0o770)

    @staticmethod
    def owned_by_another_account(rig, key):
        path = rig.account.authorize(key.public_line)
        other = rig.new_account()
        os.chown(path, other.uid, other.gid)

    @pytest.mark.parametrize("spoil", [group_writable, world_writable, symlink,
                                       ssh_dir_group_writable, owned_by_another_account],
                             ids=lambda f: f.__name__)
    def test_key_is_not_accepted(self, rig, user_keys, spoil):
        key = user_keys["ed25519"]
        spoil.__func__(rig, key)
        expect_refused(rig.login(key))
        path = rig.account.home / ".ssh" / "authorized_keys"
        assert (f"AuthorizedKeysFile {path} rejected: insecure ownership or permissions"
                f" (security violation:") in rig.sshd_log()


@pytest.fixture
def server(rig):
    """The reference server on loopback, with this host enrolled against it."""
    srv = rig.start_server()
    rig.configure(api_host=srv.url, **{"ca-trust": str(srv.ca_file)})
    srv.enrol(rig.installation)
    return srv


class TestServerDecides:
    """What the server says goes, whatever the account's authorized_keys holds."""

    def test_server_output_replaces_the_local_keys(self, rig, server, user_keys, keys):
        local = user_keys["ed25519"]
        remote = keys.new("ed25519", "server-given")
        rig.account.authorize(local.public_line)
        server.decide(deny=False, output=f"{remote.public_line}\n")

        expect_accepted(rig.login(remote), remote.public)
        assert "Proceeding with the server keys." in rig.sshd_log()
        expect_refused(rig.login(local))
        assert server.authorize_requests(rig.account.name), "the server was never asked"

    def test_server_denial_wins_over_authorized_keys(self, rig, server, user_keys):
        local = user_keys["ed25519"]
        rig.account.authorize(local.public_line)
        # A denial that also carries lines: the denial wins.
        server.decide(deny=True, output=f"{local.public_line}\n")

        expect_refused(rig.login(local))
        assert "Denying authorization based on the server directive." in rig.sshd_log()
        assert server.authorize_requests(rig.account.name), "the server was never asked"

    def test_server_without_output_leaves_the_local_keys(self, rig, server, user_keys):
        local = user_keys["ecdsa"]
        rig.account.authorize(local.public_line)
        server.decide(deny=False, output="")

        expect_accepted(rig.login(local), local.public)
        assert "Proceeding with the local keys." in rig.sshd_log()
        assert server.authorize_requests(rig.account.name), "the server was never asked"

    def test_cached_decision_serves_the_next_login(self, rig, server, user_keys):
        local = user_keys["ed25519"]
        rig.account.authorize(local.public_line)
        server.decide(deny=False, output="", max_age=300)

        expect_accepted(rig.login(local), local.public)
        asked = len(server.authorize_requests(rig.account.name))
        assert asked >= 1
        expect_accepted(rig.login(local), local.public)
        # sshd runs the command twice per login (query, then signature); only
        # the very first run may reach the server.
        assert len(server.authorize_requests(rig.account.name)) == asked == 1
        assert f"Cache hit for user: {rig.account.name}" in rig.sshd_log()


class TestSlowServer:
    LOGINS = 10

    def test_parallel_logins_fall_back_after_the_deadline(self, rig, server, user_keys):
        key = user_keys["ed25519"]
        rig.account.authorize(key.public_line)
        rig.configure(api_host=server.url, **{"ca-trust": str(server.ca_file),
                                              "http-timeout-seconds": 1})
        server.decide(deny=False, output="", delay_seconds=30)

        with ThreadPoolExecutor(max_workers=self.LOGINS) as pool:
            logins = list(pool.map(lambda _: rig.login(key, timeout=90), range(self.LOGINS)))

        for login in logins:
            expect_accepted(login, key.public)
        # Two runs of the command per login, each bounded by the one-second
        # deadline, plus start-up on a machine that may be busy (ten logins
        # took up to 17 s with the sanitizer build on two loaded cores). A
        # run that waited for the default ten seconds, for the server, or for
        # another run's lock would take a login past twenty seconds.
        times = sorted(round(login.seconds, 1) for login in logins)
        assert times[-1] < 20, f"login times in seconds: {times}"
        log = rig.sshd_log()
        assert log.count(f"The server {server.url} did not respond within 1 seconds"
                         " (http-timeout-seconds).") >= self.LOGINS
        assert len(server.authorize_requests(rig.account.name)) >= self.LOGINS
