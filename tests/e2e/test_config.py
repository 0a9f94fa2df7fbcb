"""Configuration file discovery, validation, precedence and the directory flag.

Configuration problems never change the outcome of a run; they only show
up as log entries, so these tests read the debug output on standard error.
"""

import os
import pathlib

import pytest

from conftest import AUTHORIZE_ARGS, SYSLOG_WARNING, write_config

VALID = "api-host: https://127.0.0.1:1\n"


def config_errors(r):
    return [m for m in r.log_messages("ERROR") if m.startswith("Failed to read configuration: ")]


def used_file(r):
    prefix = "Using configuration file: "
    used = [m[len(prefix):] for m in r.log_messages("DEBUG") if m.startswith(prefix)]
    assert len(used) == 1, r.stderr
    return used[0]


def not_found(directory_list):
    return f'Failed to read configuration: Config File "config" Not Found in "[{directory_list}]"'


@pytest.mark.parametrize("content, error", [
    (None, None),  # no file: the message names the directory, filled in below
    ("", "config validation failed: api-host is required"),
    ("failure_mode: fail_closed\n", "config validation failed: api-host is required"),
    ("api-host: \"   \"\n", "config validation failed: api-host is required"),
    ("api-host: HTTP://X\n",
     "config validation failed: HTTP is not allowed for api-host, use HTTPS instead"),
    ("api-host: '  http://host.example:8080 '\n",
     "config validation failed: HTTP is not allowed for api-host, use HTTPS instead"),
])
def test_configuration_errors_are_logged_and_the_run_goes_on(run, no_syslog, config_dir,
                                                             content, error):
    if content is None:
        expected = not_found(config_dir)
    else:
        write_config(config_dir, content)
        expected = "Failed to read configuration: " + error
    r = run(*AUTHORIZE_ARGS, "--debug")
    assert r.status == 0
    assert r.stdout == SYSLOG_WARNING
    assert config_errors(r) == [expected]
    assert not [m for m in r.log_messages() if m.startswith("Using configuration file")]


@pytest.mark.parametrize("content", [
    "debug: true\napi-host: [https://host.example\n",
    "debug: true\napi-host: 'unterminated\n",
    "debug: true\napi-host: https://host.example\ndebug: : :\n",
])
def test_invalid_yaml_is_reported_and_none_of_its_values_used(run, no_syslog, config_dir, content):
    write_config(config_dir, content)
    r = run(*AUTHORIZE_ARGS, "--debug")
    assert r.status == 0
    assert r.stdout == SYSLOG_WARNING
    (error,) = config_errors(r)
    prefix = "Failed to read configuration: While parsing config: "
    assert error.startswith(prefix) and len(error) > len(prefix), error
    # debug: true in a file that failed to parse must not switch debug on.
    assert run(*AUTHORIZE_ARGS).stderr == ""


@pytest.mark.parametrize("content", [
    VALID,
    "api-host: host.example\n",
    "API-HOST: '  HTTPS://Host.Example:8443  '\n",
    "Api-Host: https://host.example\nunknown-key: whatever\n",
    '{"api-host": "https://host.example", "debug": false}\n',
])
def test_valid_api_host_passes_validation(run, config_dir, content):
    path = write_config(config_dir, content)
    r = run("authorize", "--debug")
    assert config_errors(r) == []
    assert used_file(r) == str(path)


@pytest.mark.parametrize("files, chosen", [
    (["config.yml"], "config.yml"),
    (["config.yaml", "config.yml"], "config.yaml"),
    (["config.json", "config.yaml"], "config.json"),
    (["config.toml", "config.yml"], "config.toml"),
    (["config.yml", "config.ini"], "config.yml"),
    (["config"], "config"),
    (["config", "config.env"], "config.env"),
    (["config.YML"], None),
    (["settings.yml"], None),
])
def test_file_is_found_by_base_name_and_extension_order(run, config_dir, files, chosen):
    for name in files:
        write_config(config_dir, VALID, name)
    r = run("authorize", "--debug")
    if chosen is None:
        assert config_errors(r) == [not_found(config_dir)]
    else:
        assert used_file(r) == str(config_dir / chosen)


def test_directory_named_like_the_file_is_skipped(run, config_dir):
    (config_dir / "config.yaml").mkdir()
    write_config(config_dir, VALID, "config.yml")
    r = run("authorize", "--debug")
    assert used_file(r) == str(config_dir / "config.yml")


def test_any_extension_is_read_as_yaml(run, config_dir):
    write_config(config_dir, "api-host: HTTP://X\n", "config.json")
    r = run("authorize", "--debug")
    assert config_errors(r) == [
        "Failed to read configuration: config validation failed: "
        "HTTP is not allowed for api-host, use HTTPS instead"]


@pytest.mark.parametrize("file_debug, args, debug_expected", [
    ("true", [], True),
    ("True", [], True),
    ("1", [], True),
    ("'t'", [], True),
    ("false", [], False),
    ("yes", [], False),
    ("on", [], False),
    ("0", [], False),
    ("true", ["--debug=false"], False),
    ("false", ["--debug"], True),
    ("false", ["-d"], True),
    (None, [], False),
])
def test_debug_from_file_and_flag_precedence(run, tmp_path, config_dir, file_debug, args,
                                             debug_expected):
    text = VALID if file_debug is None else VALID + f"debug: {file_debug}\n"
    path = write_config(config_dir, text)
    log = tmp_path / "d.log"
    r = run(*AUTHORIZE_ARGS, "--log", log, *args)
    assert r.status == 0
    file_levels = {line.split('"')[3] for line in log.read_text().splitlines()}
    assert "INFO" in file_levels
    assert ("DEBUG" in file_levels) == debug_expected
    if debug_expected:
        assert used_file(r) == str(path)
    else:
        assert r.stderr == ""


def test_upper_case_debug_key(run, config_dir):
    path = write_config(config_dir, VALID + "DEBUG: true\n")
    r = run(*AUTHORIZE_ARGS)
    assert used_file(r) == str(path)


@pytest.mark.parametrize("log_value, flag", [
    ("{log}", None),
    ("'  {log}  '", None),
    ("{other}", "{log}"),
])
def test_log_file_from_configuration_and_flag_precedence(run, tmp_path, config_dir,
                                                         log_value, flag):
    names = {"log": tmp_path / "chosen.log", "other": tmp_path / "other.log"}
    write_config(config_dir, VALID + "log: " + log_value.format(**names) + "\n")
    args = ["--log", flag.format(**names)] if flag else []
    r = run(*AUTHORIZE_ARGS, *args)
    assert r.status == 0
    assert "Starting Up: korvidhelper" in names["log"].read_text()
    assert not names["other"].exists()


def test_default_configuration_directory(run):
    default = pathlib.Path("/var/opt/orvendal/keyfleet")
    if default.is_dir() and any(p.name.startswith("config") for p in default.iterdir()):
        pytest.skip("this machine has a configuration in the default directory")
    r = run("authorize", "--debug", config_path=None)
    assert config_errors(r) == [not_found(default)]


@pytest.mark.parametrize("given, expected", [
    ("$HOME/x", "{home}/x"),
    ("$HOME", "{home}"),
    ("${KORVID_E2E_DIR}/y", "{tmp}/e2e/y"),
    ("$KORVID_E2E_DIR/y", "{tmp}/e2e/y"),
    ("rel/cfg", "{wd}/rel/cfg"),
    ("./a/../b/", "{wd}/b"),
    ("{tmp}//c/./d/", "{tmp}/c/d"),
    ("", ""),
])
def test_config_path_is_expanded_and_made_absolute(run, tmp_path, given, expected):
    tmp = os.path.realpath(tmp_path)
    places = {"{home}": f"{tmp}/home", "{wd}": f"{tmp}/wd", "{tmp}": tmp}

    def fill(text):
        for placeholder, value in places.items():
            text = text.replace(placeholder, value)
        return text

    env = {"KORVID_E2E_DIR": f"{tmp}/e2e"}
    r = run("authorize", "--debug", config_path=fill(given), env=env)
    assert config_errors(r) == [not_found(fill(expected))]


def test_relative_config_path_finds_the_file(run, tmp_path):
    rel = tmp_path / "wd" / "rel"
    rel.mkdir()
    path = write_config(rel, VALID)
    r = run("authorize", "--debug", config_path="rel")
    assert used_file(r) == os.path.realpath(path)


@pytest.mark.parametrize("dirname", ["per%cent%s%d", "brace{}{0}", "both %v {}"])
def test_config_path_with_format_characters_is_logged_verbatim(run, tmp_path, dirname):
    d = tmp_path / dirname
    d.mkdir()
    path = write_config(d, VALID)
    r = run("authorize", "--debug", config_path=d)
    assert used_file(r) == str(path)


MERGED_DEBUG = """\
x-defaults: &defaults
  api-host: https://host.example
  debug: true
"""


@pytest.mark.parametrize("content", [
    MERGED_DEBUG + "<<: *defaults\n",
    "<<: {api-host: https://host.example, debug: true}\n",
    # The mapping itself wins over what it merges.
    MERGED_DEBUG.replace("https:", "http:") + "api-host: https://own.example\n<<: *defaults\n",
    # In a list of merged mappings the earlier one wins.
    "a: &a {api-host: https://first.example}\n"
    "b: &b {api-host: http://second.example, debug: true}\n"
    "<<: [*a, *b]\n",
])
def test_merge_key_settings_apply(run, tmp_path, config_dir, content):
    path = write_config(config_dir, content)
    log = tmp_path / "m.log"
    r = run(*AUTHORIZE_ARGS, "--log", log)
    assert r.status == 0
    # debug came only through the merge: the debug lines show it was honoured.
    assert config_errors(r) == []
    assert used_file(r) == str(path)
    assert '"L":"DEBUG"' in log.read_text()


@pytest.mark.parametrize("content, error", [
    # The merged value does not replace the key written in the mapping.
    (MERGED_DEBUG + "api-host: http://own.example\n<<: *defaults\n",
     "config validation failed: HTTP is not allowed for api-host, use HTTPS instead"),
    ("a: &a {api-host: http://first.example}\nb: &b {api-host: https://second.example}\n"
     "<<: [*a, *b]\n",
     "config validation failed: HTTP is not allowed for api-host, use HTTPS instead"),
])
def test_merge_key_precedence_shows_in_validation(run, no_syslog, config_dir, content, error):
    write_config(config_dir, content)
    r = run(*AUTHORIZE_ARGS, "--debug")
    assert r.status == 0
    assert config_errors(r) == ["Failed to read configuration: " + error]


def test_merge_key_with_a_scalar_is_a_parse_error(run, config_dir):
    write_config(config_dir, "api-host: https://host.example\n<<: 5\n")
    r = run(*AUTHORIZE_ARGS, "--debug")
    (error,) = config_errors(r)
    assert error.startswith("Failed to read configuration: While parsing config: "), error
