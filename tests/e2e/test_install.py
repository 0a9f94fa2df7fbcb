"""`cmake --install` of the build the tests run against, into a fresh prefix."""

import os
import shutil
import stat
import subprocess

import pytest

from conftest import BINARY, VERSION


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    build = BINARY.parent
    if not (build / "cmake_install.cmake").is_file():
        pytest.skip(f"{build} is not a CMake build directory")
    if not (build / "korvidhelper-https").is_file():
        pytest.skip("the companion is not built")
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not installed")
    root = tmp_path_factory.mktemp("install") / "prefix"
    subprocess.run([cmake, "--install", str(build), "--prefix", str(root)],
                   check=True, capture_output=True)
    return root


def test_both_executables_sit_together_behind_a_relative_sbin_link(prefix):
    libexec = prefix / "libexec" / "korvidhelper"
    link = prefix / "sbin" / "korvidhelper"
    assert link.is_symlink()
    target = os.readlink(link)
    assert not os.path.isabs(target), target
    assert link.resolve() == (libexec / "korvidhelper").resolve()
    for name in ("korvidhelper", "korvidhelper-https"):
        mode = (libexec / name).stat().st_mode
        assert stat.S_IMODE(mode) == 0o755, (name, oct(mode))
    # Directories made by the install must not be writable by group or others,
    # or the companion's trust walk refuses them.
    for d in (prefix / "libexec", libexec, prefix / "sbin"):
        assert stat.S_IMODE(d.stat().st_mode) & 0o022 == 0, d


def test_the_installed_link_runs_the_program(prefix):
    out = subprocess.run([str(prefix / "sbin" / "korvidhelper"), "--version"],
                         capture_output=True, text=True, check=True)
    assert out.stdout == VERSION + "\n"


def test_manual_page_and_examples_are_installed(prefix):
    page = prefix / "share" / "man" / "man8" / "korvidhelper.8"
    assert page.read_text().startswith(".\\\"")
    examples = prefix / "share" / "doc" / "korvidhelper" / "examples"
    assert (examples / "config.yml").is_file()
    dropin = (examples / "korvidhelper.conf").read_text()
    # The drop-in names the link of this very prefix, not a build-time guess.
    assert f"AuthorizedKeysCommand {prefix}/sbin/korvidhelper authorize " in dropin
    assert "@" not in dropin
    assert "AuthorizedKeysCommandUser root" in dropin


def test_nothing_is_installed_outside_the_prefix_for_sshd(prefix):
    assert not (prefix / "etc").exists()
