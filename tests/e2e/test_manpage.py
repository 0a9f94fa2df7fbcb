"""The manual page and the shipped examples against the program itself.

The flags come from the flag table (src/cli/flags.h), the configuration keys
and their defaults from src/config; a flag or key added, renamed or given a
new default without the page following fails here. The running program's
help cross-checks what is read from the sources.
"""

import pathlib
import re

import pytest

from conftest import REPO, write_config

PAGE = REPO / "doc" / "korvidhelper.8"
EXAMPLES = REPO / "doc" / "examples"
# The tokens OpenSSH 9.2's sshd expands in AuthorizedKeysCommand.
SSHD_TOKENS = {"%%", "%f", "%h", "%k", "%t", "%U", "%u"}


def source(rel):
    return (REPO / rel).read_text()


def flag_table():
    """[(long name, shorthand or None, default text)] in table order."""
    text = source("src/cli/flags.h")
    ids = re.search(r"enum class FlagId[^{]*\{([^}]*)\}", text).group(1)
    id_names = re.findall(r"\bk\w+", ids)
    table = text[text.index("kFlags = {{"):]
    rows = re.findall(
        r"\{FlagId::(k\w+),\s*\"([^\"]+)\",\s*(0|'(.)'),\s*\"(?:[^\"\\]|\\.)*\",\s*"
        r"[^,]+,\s*[^,]+,\s*\"([^\"]*)\"", table)
    # Every FlagId has its row, so a row the pattern missed cannot go unnoticed.
    assert [r[0] for r in rows] == id_names
    return [(name, short or None, default) for (_, name, _, short, default) in rows]


def config_keys():
    """{constant name: key text} of the keys namespace."""
    text = source("src/config/config.h")
    block = re.search(r"namespace keys \{(.*?)\}\s*// namespace keys", text, re.S).group(1)
    return dict(re.findall(r"(k\w+) = \"([^\"]+)\";", block))


def config_defaults():
    """{key text: default as the page writes it}."""
    keys = config_keys()
    constants = dict(re.findall(r"constexpr int64_t (k\w+) = (\d+);", source("src/config/config.h")))
    calls = re.findall(r"SetDefault\(keys::(k\w+), Value::(\w+)\((.*?)\)\);", source("src/config/config.cpp"))
    assert {c[0] for c in calls} == set(keys), "a key without a default or a default without a key"
    out = {}
    for const, kind, arg in calls:
        if kind == "String":
            value = arg.strip('"') or None
        else:
            value = constants.get(arg, arg)
        out[keys[const]] = value
    return out


def page_sections():
    sections, name = {}, None
    for line in PAGE.read_text().splitlines():
        if line.startswith(".Sh "):
            name = line[4:].strip()
            sections[name] = []
        elif name:
            sections[name].append(line)
    return sections


def items(lines):
    """{.It line: body text with the macro names dropped} for a section."""
    out, current = {}, None
    for line in lines:
        if line.startswith(".It "):
            current = line
            out[current] = []
        elif line.startswith((".El", ".Bl")):
            current = None
        elif current:
            out[current].append(re.sub(r"^\.(?:Cm|Qq|Li|Pa|Ar|Sx|Xr|Dq)\s+", "", line))
    return {k: " ".join(v) for k, v in out.items()}


def flag_items():
    """{long name: (shorthands on the same item line, body)} from DESCRIPTION."""
    out = {}
    for line, body in items(page_sections()["DESCRIPTION"]).items():
        longs = re.findall(r"Fl \\-([\w-]+)", line)
        shorts = set(re.findall(r"Fl (\w)\b", line))
        for name in longs:
            out[name] = (shorts, body)
    return out


def key_items():
    out = {}
    for line, body in items(page_sections()["CONFIGURATION"]).items():
        m = re.fullmatch(r"\.It Cm (\S+)", line)
        if m:
            out[m.group(1)] = body
    return out


def test_every_flag_is_described_with_its_shorthand_and_default():
    described = flag_items()
    for name, short, default in flag_table():
        assert name in described, f"--{name} is not described"
        shorts, body = described[name]
        assert shorts == ({short} if short else set()), f"--{name}: shorthand on the page {shorts}"
        if default:
            assert default in body, f"--{name}: default {default!r} not on the page"


def test_the_page_describes_no_flag_the_program_lacks():
    assert set(flag_items()) <= {name for name, _, _ in flag_table()}


def test_every_configuration_key_is_described_with_its_default():
    described = key_items()
    assert set(described) == set(config_keys().values())
    for key, default in config_defaults().items():
        body = described[key]
        if default is None:
            assert re.search(r"Default: none\.|No default\.", body), f"{key}: no 'none' default"
        else:
            m = re.search(r"Default:\s*(.+?)\s?\.(?:\s|$)", body)
            assert m and m.group(1) == default, f"{key}: page says {m and m.group(1)!r}, code {default!r}"


@pytest.mark.parametrize("help_args", [("--help",), ("help", "authorize"), ("help", "authenticate")])
def test_flags_read_from_the_table_match_the_programs_help(run, help_args):
    # Guards the parsing above: every flag the help lists is in what it read.
    r = run(*help_args, config_path=None)
    assert r.status == 0
    listed = set(re.findall(r"--([\w-]+) ", r.stdout))
    assert listed, r.stdout
    table = {name: short for name, short, _ in flag_table()}
    assert listed <= set(table)
    for short, name in re.findall(r"^\s+-(\w), --([\w-]+)", r.stdout, re.M):
        assert table[name] == short


def command_lines():
    """AuthorizedKeysCommand lines of the page's examples and of the drop-in."""
    texts = [PAGE.read_text(), (EXAMPLES / "korvidhelper.conf.in").read_text()]
    lines = [line for t in texts for line in t.splitlines() if line.startswith("AuthorizedKeysCommand ")]
    assert len(lines) == 2, lines
    return lines


@pytest.mark.parametrize("line", command_lines())
def test_sshd_example_uses_known_tokens_and_runs(run, tmp_path, line):
    words = line.split()[1:]
    tokens = set(re.findall(r"%.", " ".join(words)))
    assert tokens <= SSHD_TOKENS, f"sshd 9.2 does not expand {tokens - SSHD_TOKENS}"
    # What sshd would pass for a login of root, with --test to stay local.
    values = {"%u": "root", "%h": str(tmp_path), "%t": "ssh-ed25519", "%f": "SHA256:x",
              "%k": "AAAA", "%U": "0"}
    args = [values.get(w, w) for w in words[1:]]
    write_config(tmp_path / "cfg", "api-host: https://127.0.0.1:1\n")
    r = run(*args, "--test", "-d")
    assert r.status == 0, r.stderr
    assert "required flag" not in r.stderr
    assert "Executing command: authorize" in r.log_messages("DEBUG")


def test_example_configuration_parses_and_sets_what_it_shows(run):
    r = run("-d", "authorize", "--test", "-u", "root", "-h", "/nonexistent", "-t", "ssh-ed25519",
            "-f", "SHA256:x", "-k", "AAAA", "-U", "0", config_path=EXAMPLES)
    assert r.status == 0
    errors = r.log_messages("ERROR")
    assert not any("configuration" in e for e in errors), errors
    example = (EXAMPLES / "config.yml").read_text()
    assert re.search(r"^api-host: https://", example, re.M)
    # Every key the example mentions, set or commented out, is a real key.
    known = {k.lower() for k in config_keys().values()}
    mentioned = set(re.findall(r"^#?\s?([A-Za-z][\w-]*):", example, re.M))
    nested = {"lock-file-retry-policy", "access-token"}
    assert {m.lower() for m in mentioned} - nested <= known
