"""Command tree: help, version, parse errors, required flags, hooks."""

import re

import pytest

from conftest import AUTHORIZE_ARGS, REQUIRED_MARKER, SYSLOG_WARNING, VERSION

ROOT_DESCRIPTION = "korvidhelper is intended to be called by sshd for authorizing SSH Keys."

AUTHORIZE_OWN_FLAGS = [
    # (long name, short, help text, required)
    ("user", "u", "Username", True),
    ("home-directory", "h", "Home directory of the user", True),
    ("key-type", "t", "Key or certificate type", True),
    ("key-fingerprint", "f", "Fingerprint of the key or certificate", True),
    ("public-key", "k", "Base64-encoded key or certificate for authentication", True),
    ("connection-endpoints", "C", "Identifies the connection endpoints (optional)", False),
    ("routing-domain", "D",
     "The routing domain in which the incoming connection was received (optional)", False),
    ("user-id", "U",
     "The numeric user ID of the target user (optional, will be looked up from OS username if "
     "not provided)", False),
]


def flag_line(text, name):
    """The help line that lists --name (not a longer flag that starts with it)."""
    pattern = re.compile(rf"(?<![\w-])--{re.escape(name)}(?![\w-])")
    lines = [line for line in text.splitlines() if pattern.search(line)]
    assert lines, f"--{name} is not listed in:\n{text}"
    return lines[0]


def flag_position(text, name):
    return re.search(rf"(?<![\w-])--{re.escape(name)}(?![\w-])", text).start()


def test_no_arguments_prints_root_help_without_starting_up(run):
    r = run(config_path=None)
    assert (r.status, r.stderr) == (0, "")
    assert ROOT_DESCRIPTION in r.stdout
    assert re.search(r"^\s+authenticate\b", r.stdout, re.M)
    assert re.search(r"^\s+authorize\b", r.stdout, re.M)
    assert SYSLOG_WARNING not in r.stdout
    assert "completion" not in r.stdout


def test_root_alone_with_inherited_flags_does_not_start_up(run, tmp_path):
    log = tmp_path / "root.log"
    r = run("--debug", "--log", log)
    assert (r.status, r.stderr) == (0, "")
    assert ROOT_DESCRIPTION in r.stdout
    assert SYSLOG_WARNING not in r.stdout
    assert not log.exists(), "the root command alone must not open the log file"


def test_root_help_lists_root_and_inherited_flags(run):
    r = run("--help")
    assert (r.status, r.stderr) == (0, "")
    assert ROOT_DESCRIPTION in r.stdout
    assert "Display version information" in flag_line(r.stdout, "version")
    assert "API host" in flag_line(r.stdout, "api-host")
    assert "Enable debug mode" in flag_line(r.stdout, "debug")
    assert "Specify file for log output" in flag_line(r.stdout, "log")
    assert "Path to the config.yml file directory" in flag_line(r.stdout, "config-path")
    assert "Show this help message and exit" in flag_line(r.stdout, "help")
    assert re.search(r"-v\b", flag_line(r.stdout, "version"))
    assert not re.search(r"(?<![\w-])-h\b", flag_line(r.stdout, "help")), "--help has no short form"
    assert SYSLOG_WARNING not in r.stdout


@pytest.mark.parametrize("args", [["--version"], ["-v"]])
def test_version_prints_exactly_the_version(run, tmp_path, args):
    log = tmp_path / "v.log"
    r = run(*args, "--log", log)
    assert (r.status, r.stdout, r.stderr) == (0, VERSION + "\n", "")
    assert not log.exists()


@pytest.mark.parametrize("args, mentions", [
    (["authorize", "--version"], "version"),
    (["authenticate", "--version"], "version"),
    (["authorize", "-v"], "v"),
    (["authorize", "--bogus"], "bogus"),
    (["authorize", "--debug=maybe"], "maybe"),
    (["authorize", "-u"], "u"),
    (["authorize", "--help-me"], "help-me"),
    (["authenticate", "--home-directory", "/tmp"], "home-directory"),
    (["--bogus"], "bogus"),
    # --help has no short form; -h means --home-directory, which the root does not have.
    (["-h"], "h"),
])
def test_parse_errors_print_error_then_usage_and_never_start_up(run, tmp_path, args, mentions):
    log = tmp_path / "p.log"
    # The faulty flag goes last, so that a flag missing its value has none to take.
    r = run(*args[:1], "--log", log, *args[1:], config_path=None)
    assert r.status == 1
    assert r.stdout == ""
    first, _, rest = r.stderr.partition("\n")
    assert first.startswith("Error: ")
    assert mentions in first
    assert rest.strip(), "the usage text must follow the error line"
    assert not log.exists(), "a parse error must end the run before start-up"


def test_unknown_command_points_at_root_help(run):
    r = run("foo")
    assert r.status == 1
    assert r.stdout == ""
    assert r.stderr.startswith("Error: ")
    assert "foo" in r.stderr.splitlines()[0]
    assert r.stderr.endswith("Run 'korvidhelper --help' for usage.\n")


def test_unknown_flag_usage_belongs_to_the_command(run):
    r = run("authorize", "--bogus")
    usage = r.stderr.partition("\n")[2]
    assert "--home-directory" in usage and "--public-key" in usage
    r = run("authenticate", "--bogus")
    usage = r.stderr.partition("\n")[2]
    assert "--password" in usage and "--public-key" not in usage


def test_authorize_help_lists_own_flags_in_order_with_required_markers(run, tmp_path):
    log = tmp_path / "h.log"
    r = run("authorize", "--help", "--log", log)
    assert (r.status, r.stderr) == (0, "")
    assert SYSLOG_WARNING not in r.stdout
    assert not log.exists(), "help must end the run before start-up"
    assert "Perform authorization of SSH key or certificate" in r.stdout
    for name, short, text, required in AUTHORIZE_OWN_FLAGS:
        line = flag_line(r.stdout, name)
        assert re.search(rf"(?<![\w-])-{short}\b", line), f"-{short} missing for --{name}: {line!r}"
        expected_end = f"{text} {REQUIRED_MARKER}" if required else text
        assert line.rstrip().endswith(expected_end), line
    positions = [flag_position(r.stdout, name) for name, *_ in AUTHORIZE_OWN_FLAGS]
    assert positions == sorted(positions), "the command's own flags keep their registration order"
    for inherited in ("debug", "log", "config-path", "help"):
        flag_line(r.stdout, inherited)
    assert r.stdout.count(REQUIRED_MARKER) == 5


def test_authorize_help_hides_test_and_hostname(run):
    r = run("authorize", "--help")
    assert r.status == 0
    flag_line(r.stdout, "user-id")
    assert not re.search(r"(?<![\w-])--test\b", r.stdout)
    assert not re.search(r"(?<![\w-])--hostname\b", r.stdout)
    assert "Skip actual authorization call" not in r.stdout
    assert "Hostname to be queried" not in r.stdout


def test_authenticate_help_shares_user_flag_without_required_marker(run):
    r = run("authenticate", "--help")
    assert (r.status, r.stderr) == (0, "")
    assert "Authenticate to the server" in r.stdout
    assert flag_line(r.stdout, "user").rstrip().endswith("Username")
    assert flag_line(r.stdout, "password").rstrip().endswith("Password")
    assert flag_line(r.stdout, "code").rstrip().endswith("Use code-based browser authentication")
    assert REQUIRED_MARKER not in r.stdout
    assert "--public-key" not in r.stdout


@pytest.mark.parametrize("help_args, same_as", [
    (["help"], []),
    (["help", "authorize"], ["authorize", "--help"]),
    (["help", "authenticate"], ["authenticate", "--help"]),
])
def test_help_command_starts_up_then_prints_the_same_help(run, no_syslog, tmp_path,
                                                          help_args, same_as):
    log = tmp_path / "help.log"
    r = run(*help_args, "--log", log)
    assert (r.status, r.stderr) == (0, "")
    assert r.stdout.startswith(SYSLOG_WARNING)
    plain = run(*same_as) if same_as else run(config_path=None)
    assert r.stdout[len(SYSLOG_WARNING):] == plain.stdout
    assert "Starting Up: korvidhelper " + VERSION in log.read_text()


@pytest.mark.parametrize("args, missing", [
    ([], '"user", "home-directory", "key-type", "key-fingerprint", "public-key"'),
    (["-u", "x", "-h", "/tmp"], '"key-type", "key-fingerprint", "public-key"'),
    (["--public-key", "AAAA", "--key-type", "ssh-ed25519"],
     '"user", "home-directory", "key-fingerprint"'),
    (["-f", "SHA256:x", "-C", "1.2.3.4 5 6.7.8.9 22"],
     '"user", "home-directory", "key-type", "public-key"'),
])
def test_authorize_missing_required_flags(run, no_syslog, args, missing):
    r = run("authorize", *args)
    assert r.status == 1
    assert r.stdout == SYSLOG_WARNING, "nothing but the warning may reach sshd"
    first, _, usage = r.stderr.partition("\n")
    assert first == f"Error: required flag(s) {missing} not set"
    assert "--home-directory" in usage


def test_authorize_missing_flags_runs_hooks_in_order(run, no_syslog, tmp_path):
    log = tmp_path / "req.log"
    r = run("authorize", "--debug", "--log", log)
    assert r.status == 1
    starting = r.stderr.index("Starting Up: korvidhelper " + VERSION)
    executing = r.stderr.index("Executing command: authorize")
    error = r.stderr.index("Error: required flag(s)")
    assert starting < executing < error
    # The finish hook still runs on the required-flag error: the file holds the entries.
    contents = log.read_text()
    assert "Starting Up: korvidhelper " + VERSION in contents
    assert "Executing command: authorize" in contents


@pytest.mark.parametrize("args", [
    AUTHORIZE_ARGS,
    ("authorize", "--test", "--user", "root", "--home-directory", "/nonexistent-home",
     "--key-type", "ssh-ed25519", "--key-fingerprint", "SHA256:x", "--public-key", "AAAA",
     "--user-id", "0", "--connection-endpoints", "10.0.0.1 5000 10.0.0.2 22",
     "--routing-domain", "rdomain0", "--hostname", "h.example"),
    AUTHORIZE_ARGS + ("positional", "arguments"),
    AUTHORIZE_ARGS + ("-n", "h.example"),
])
def test_authorize_with_required_flags_succeeds(run, no_syslog, args):
    r = run(*args)
    assert (r.status, r.stdout, r.stderr) == (0, SYSLOG_WARNING, "")



@pytest.mark.parametrize("args", [
    ["--version=false"], ["--version=0"], ["-v=0"], ["-v=f"], ["--version=False"],
])
def test_version_false_prints_root_help_instead(run, tmp_path, args):
    log = tmp_path / "v.log"
    r = run(*args, "--log", log)
    assert (r.status, r.stderr) == (0, "")
    assert ROOT_DESCRIPTION in r.stdout
    assert not log.exists()


@pytest.mark.parametrize("args", [["--version=true"], ["-v=1"], ["--help=false", "-v"]])
def test_version_true_in_any_spelling_prints_the_version(run, args):
    r = run(*args)
    assert (r.status, r.stdout, r.stderr) == (0, VERSION + "\n", "")


@pytest.mark.parametrize("help_flag", ["--help=false", "--help=0", "--help=F"])
def test_help_false_runs_the_command(run, no_syslog, tmp_path, help_flag):
    log = tmp_path / "h.log"
    r = run(*AUTHORIZE_ARGS, help_flag, "--log", log)
    assert (r.status, r.stdout, r.stderr) == (0, SYSLOG_WARNING, "")
    assert "Starting Up: korvidhelper " + VERSION in log.read_text()


def test_help_true_with_value_prints_help(run):
    r = run(*AUTHORIZE_ARGS, "--help=true")
    assert (r.status, r.stderr) == (0, "")
    assert "Perform authorization of SSH key or certificate" in r.stdout


@pytest.mark.parametrize("args, named", [
    (["--user", "bob", "authorize"], "unknown flag: --user"),
    (["--home-directory=/home/bob", "authorize"], "unknown flag: --home-directory"),
    (["-u", "bob", "authorize"], "unknown shorthand flag: 'u' in -u"),
    (["-d", "--public-key", "AAAA", "authorize"], "unknown flag: --public-key"),
    (["--password", "pw", "authenticate"], "unknown flag: --password"),
])
def test_command_flag_before_the_command_name_is_named(run, tmp_path, args, named):
    log = tmp_path / "f.log"
    r = run("--log", log, *args, config_path=None)
    assert r.status == 1
    assert r.stdout == ""
    first, _, usage = r.stderr.partition("\n")
    assert first == "Error: " + named
    assert "unknown command" not in r.stderr
    assert usage.strip(), "the root's usage text follows the error"
    assert not log.exists()


@pytest.mark.parametrize("arg, shown", [
    ("-\u00e9", "\u00e9"),
    ("-d\u65e5", "\u65e5"),
    ("-\U0001f511x", "\U0001f511"),
])
def test_non_ascii_shorthand_is_shown_whole(run, arg, shown):
    r = run("authorize", arg, config_path=None)
    assert r.status == 1
    # The message must stay valid UTF-8: no character cut inside its sequence.
    first = r.stderr_bytes.decode("utf-8").partition("\n")[0]
    assert first == f"Error: unknown shorthand flag: '{shown}' in {arg}"
