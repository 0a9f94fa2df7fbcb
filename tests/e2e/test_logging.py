"""Log destinations as seen from outside: standard output, standard error, the log file."""

import datetime
import json
import os
import re
import stat
import subprocess

import pytest

from conftest import AUTHORIZE_ARGS, BINARY, LEVEL_COLOURS, SYSLOG_WARNING, VERSION, write_config

VALID = "api-host: https://127.0.0.1:1\n"
STARTING_UP = f"Starting Up: korvidhelper {VERSION}"
# An unusual fixed offset, so that writing UTC (or any other zone) instead of local time shows.
ODD_ZONE = {"TZ": "KRV-05:30"}
ODD_OFFSET = datetime.timezone(datetime.timedelta(hours=5, minutes=30))
JSON_LINE = re.compile(rb'\{"L":"(DEBUG|INFO|WARN|ERROR)","T":"([^"]*)","M":"((?:[^"\\]|\\.)*)"\}\n')


def assert_local_time_now(text):
    stamp = datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S").replace(tzinfo=ODD_OFFSET)
    now = datetime.datetime.now(ODD_OFFSET)
    assert abs((now - stamp).total_seconds()) < 300, f"{text} is not the local time {now}"


def json_entries(path):
    """The log file as (level, message) pairs; every line must be one compact JSON object."""
    raw = path.read_bytes()
    entries = []
    for line in raw.splitlines(keepends=True):
        assert JSON_LINE.fullmatch(line), line
        obj = json.loads(line)
        assert list(obj) == ["L", "T", "M"]
        entries.append((obj["L"], obj["M"]))
    return entries


def test_start_up_entry_in_log_file_even_when_required_flags_are_missing(run, tmp_path):
    log = tmp_path / "out.log"
    r = run("authorize", "--log", log, env=ODD_ZONE)
    assert r.status == 1
    first = log.read_bytes().splitlines(keepends=True)[0]
    m = re.fullmatch(
        rb'\{"L":"INFO","T":"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)","M":"'
        + re.escape(STARTING_UP.encode()) + rb'"\}\n', first)
    assert m, first
    assert_local_time_now(m.group(1).decode())


def test_existing_log_file_is_truncated(run, tmp_path):
    log = tmp_path / "old.log"
    log.write_text('{"L":"INFO","T":"2000-01-01 00:00:00","M":"previous run"}\n' * 500)
    r = run(*AUTHORIZE_ARGS, "--log", log)
    assert r.status == 0
    entries = json_entries(log)
    assert entries and entries[0] == ("INFO", STARTING_UP)
    assert "previous run" not in log.read_text()


@pytest.mark.parametrize("umask, mode", [(0o022, 0o644), (0o077, 0o600), (0o000, 0o666),
                                         (0o027, 0o640)])
def test_new_log_file_mode_follows_umask(run, tmp_path, umask, mode):
    log = tmp_path / "new.log"
    r = run(*AUTHORIZE_ARGS, "--log", log, umask=umask)
    assert r.status == 0
    assert stat.S_IMODE(os.stat(log).st_mode) == mode


@pytest.mark.parametrize("debug", [True, False])
def test_log_file_in_missing_directory_is_reported_and_run_goes_on(run, no_syslog, tmp_path,
                                                                   config_dir, debug):
    write_config(config_dir, VALID)
    log = tmp_path / "missing" / "out.log"
    r = run(*AUTHORIZE_ARGS, "--log", log, *(["--debug"] if debug else []))
    assert r.status == 0
    assert r.stdout == SYSLOG_WARNING
    assert not log.parent.exists()
    if debug:
        errors = [m for m in r.log_messages("ERROR") if m.startswith("Failed to create log file: ")]
        assert len(errors) == 1, r.stderr
        assert len(errors[0]) > len("Failed to create log file: ")
        assert STARTING_UP in r.log_messages("INFO")
    else:
        assert r.stderr == ""


def test_debug_lines_on_stderr_are_timed_and_coloured(run, config_dir):
    path = write_config(config_dir, VALID)
    r = run(*AUTHORIZE_ARGS, "--debug", env=ODD_ZONE)
    assert r.status == 0
    lines = r.stderr.splitlines()
    parsed = r.stderr_log_lines()
    assert lines and len(parsed) == len(lines), r.stderr
    for stamp, colour, level, _ in parsed:
        assert colour == LEVEL_COLOURS[level]
        assert_local_time_now(stamp)
    assert parsed[0][2:] == ("INFO", STARTING_UP)
    assert ("DEBUG", f"Using configuration file: {path}") in [p[2:] for p in parsed]


def test_stderr_receives_nothing_without_debug_even_on_errors(run, tmp_path):
    # No configuration file: an error entry is logged, but only to syslog and the file.
    log = tmp_path / "e.log"
    r = run(*AUTHORIZE_ARGS, "--log", log)
    assert r.status == 0
    assert r.stderr == ""
    assert any(level == "ERROR" and msg.startswith("Failed to read configuration: ")
               for level, msg in json_entries(log))


@pytest.mark.parametrize("debug", [True, False])
def test_log_file_level_threshold_follows_debug(run, tmp_path, config_dir, debug):
    write_config(config_dir, VALID)
    log = tmp_path / "t.log"
    r = run(*AUTHORIZE_ARGS, "--log", log, *(["--debug"] if debug else []))
    assert r.status == 0
    entries = json_entries(log)
    assert entries[0] == ("INFO", STARTING_UP)
    has_debug = ("DEBUG", f"Using configuration file: {config_dir}/config.yml") in entries
    assert has_debug == debug
    if not debug:
        assert all(level != "DEBUG" for level, _ in entries)


def test_quotes_in_error_message_are_escaped_in_log_file(run, tmp_path, config_dir):
    log = tmp_path / "q.log"
    run(*AUTHORIZE_ARGS, "--log", log)
    line = [ln for ln in log.read_bytes().splitlines() if b'"L":"ERROR"' in ln][0]
    assert (b'"M":"Failed to read configuration: Config File \\"config\\" Not Found in \\"['
            + os.fsencode(config_dir) + b']\\""}') in line


@pytest.mark.parametrize("dirname, in_json", [
    (b'q"uote', rb'q\"uote'),
    (b"back\\slash", rb"back\\slash"),
    (b"tab\there", rb"tab\there"),
    (b"nl\nand\rcr", rb"nl\nand\rcr"),
    (b"ctl\x01\x1b\x1f", rb"ctl\u0001\u001b\u001f"),
    (b"bad\xffutf8", rb"bad\ufffdutf8"),
    (b"html<&>'", b"html<&>'"),
    ("caf\u00e9-\u65e5".encode(), "caf\u00e9-\u65e5".encode()),
])
def test_message_is_raw_on_stderr_and_escaped_in_log_file(run, tmp_path, dirname, in_json):
    cfg = os.path.join(os.fsencode(tmp_path), dirname)
    os.mkdir(cfg)
    write_config(os.fsdecode(cfg), VALID)
    log = tmp_path / "esc.log"
    r = run(*AUTHORIZE_ARGS, "--debug", "--log", log, config_path=cfg)
    assert r.status == 0
    raw_message = b"Using configuration file: " + cfg + b"/config.yml"
    assert b"\t" + raw_message + b"\n" in r.stderr_bytes
    escaped = b'"M":"Using configuration file: ' + os.fsencode(tmp_path) + b"/" + in_json \
        + b'/config.yml"}\n'
    assert escaped in log.read_bytes()
    json_entries(log)


def test_concurrent_runs_sharing_a_log_file_write_whole_lines(tmp_path, config_dir):
    """sshd starts many authorize processes at once; a shared log file must not mix their lines."""
    write_config(config_dir, VALID)
    log = tmp_path / "shared.log"
    procs = []
    for i in range(40):
        # Lines of different lengths, so that one run writing over another shows.
        argv = [str(BINARY), *AUTHORIZE_ARGS, "-d", "-l", str(log), "--config-path", str(config_dir),
                "--connection-endpoints", "10.0.0.1 " + "5" * (i % 13 + 1) + " 10.0.0.2 22",
                "--routing-domain", "r" * (3 * i + 1)]
        procs.append(subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, cwd=tmp_path,
                                      env={**os.environ, "HOME": str(tmp_path), "mode": "dev"}))
    statuses = [p.wait(timeout=120) for p in procs]
    assert statuses == [0] * 40
    entries = json_entries(log)
    assert entries, "the runs left an empty log file"
    # Every run truncates at its start, so the survivors are the entries after
    # the last truncation: each of them whole, with a complete run at the end.
    assert ("DEBUG", "Executing command: authorize") in entries
