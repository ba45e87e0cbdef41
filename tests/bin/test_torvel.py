"""The program Torvel: its command group through click's test runner, what
loading the module does, and the installed program run from a shell."""
import os
import subprocess
import sys
import sysconfig

import click
import pytest
from click.testing import CliRunner

import Torvelo
from Torvelo.bin import _pressel, torvel
from Torvelo.bin.torvel import main

GROUP_HELP = """\
Usage: Torvel [OPTIONS] COMMAND [ARGS]...

Options:
  -V, --version  Show the version and exit.
  -h, --help     Show this message and exit.

Commands:
  build    构建wheel包
  envinfo  查看环境信息
"""

ENVINFO_HELP = """\
Usage: Torvel envinfo [OPTIONS]

  查看环境信息

Options:
  -h, --help  Show this message and exit.
"""

BUILD_HELP = """\
Usage: Torvel build [OPTIONS]

  构建wheel包

Options:
  -h, --help  Show this message and exit.
  -d, --dev   开发模式
"""

VERSION = "Torvel: v%s\n" % Torvelo.__version__


@pytest.fixture
def run():
    runner = CliRunner()

    def invoke(*args):
        return runner.invoke(main, list(args), prog_name="Torvel")

    return invoke


@pytest.fixture
def report_calls(monkeypatch):
    calls = []
    monkeypatch.setattr(_pressel, "showEnvInfo", lambda *a, **k: calls.append((a, k)))
    return calls


class TestGroup:
    @pytest.mark.parametrize("args, output", [
        (["-V"], VERSION),
        (["--version"], VERSION),
        (["-V", "build", "-d"], VERSION),
        (["--version", "envinfo"], VERSION),
        (["-h"], GROUP_HELP),
        (["--help"], GROUP_HELP),
        (["-h", "build"], GROUP_HELP),
        (["envinfo", "-h"], ENVINFO_HELP),
        (["envinfo", "--help"], ENVINFO_HELP),
        (["build", "-h"], BUILD_HELP),
        (["build", "--help"], BUILD_HELP),
        (["build", "-d", "--help"], BUILD_HELP),
    ])
    def test_eager_options(self, run, report_calls, args, output):
        result = run(*args)
        assert result.exit_code == 0, result.output
        assert result.output == output
        assert report_calls == []

    def test_no_command_shows_the_group_help(self, run):
        result = run()
        assert result.output == GROUP_HELP

    @pytest.mark.parametrize("args, dev", [
        ([], False),
        (["-d"], True),
        (["--dev"], True),
        (["-d", "--dev"], True),
        (["--dev", "--dev"], True),
    ])
    def test_build_echoes_the_flag(self, run, args, dev):
        result = run("build", *args)
        assert result.exit_code == 0, result.output
        assert result.output == "Dev is : %s\n" % dev

    # The wording is the library's; the error line names what was refused.
    @pytest.mark.parametrize("args, refused", [
        (["build", "--no-dev"], "--no-dev"),
        (["build", "--dev=1"], "--dev"),
        (["build", "-x"], "-x"),
        (["build", "extra"], "extra"),
        (["envinfo", "-d"], "-d"),
        (["deploy"], "deploy"),
        (["-d", "build"], "-d"),
    ])
    def test_usage_errors(self, run, report_calls, args, refused):
        result = run(*args)
        assert result.exit_code == 2
        error = [line for line in result.output.splitlines() if line.startswith("Error: ")]
        assert len(error) == 1 and refused in error[0]
        assert "Dev is" not in result.output and report_calls == []

    def test_envinfo_runs_the_report(self, run, report_calls):
        result = run("envinfo")
        assert result.exit_code == 0, result.output
        assert report_calls == [((), {})]

    def test_envinfo_prints_the_report(self, run):
        result = run("envinfo")
        lines = result.output.splitlines()
        assert lines[0] == "<< Torvel开发脚手架v%s>>" % Torvelo.__version__
        assert len(lines) == 15 and lines[6].startswith("ROOT_PATH =  ")

    def test_error_of_a_command_reaches_the_caller(self, run, monkeypatch):
        def broken():
            raise LookupError("no env")

        monkeypatch.setattr(_pressel, "showEnvInfo", broken)
        result = run("envinfo")
        assert isinstance(result.exception, LookupError)


class TestModule:
    def test_bindings(self):
        names = [n for n in vars(torvel) if not n.startswith("__") or n == "__version__"]
        assert names == ["os", "sys", "click", "__version__", "Env", "Log", "_pressel",
                         "Build", "main", "envinfo", "build"]
        assert isinstance(main, click.Group) and main.name == "main" and main.help is None
        assert main.commands == {"envinfo": torvel.envinfo, "build": torvel.build}
        assert torvel.Build is Torvelo.bin._build.Build
        assert torvel._pressel is _pressel

    @pytest.mark.parametrize("command, names", [
        ("main", [["-V", "--version"], ["-h", "--help"]]),
        ("envinfo", [["-h", "--help"]]),
        ("build", [["-h", "--help"], ["-d", "--dev"]]),
    ])
    def test_options(self, command, names):
        params = getattr(torvel, command).params
        assert [p.opts for p in params] == names
        assert all(p.secondary_opts == [] for p in params)

    def test_import_sets_the_paths_and_leaves_the_search_path(self, tmp_path):
        # A fresh interpreter: the working directory at import is kept after
        # the process moves on, and importing runs no command.
        later = tmp_path / "later"
        later.mkdir()
        code = (
            "import os, sys\n"
            "before = list(sys.path)\n"
            "import Torvelo.bin.torvel\n"
            "from Torvelo.helper import Env\n"
            "assert sys.path == before, (before, sys.path)\n"
            "os.chdir(%r)\n"
            "print('ROOT', Env.ROOT_PATH)\n"
            "print('SOURCE', Env.SOURCE_PATH)\n" % str(later)
        )
        out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path,
                             capture_output=True, text=True, check=True).stdout
        cwd = os.path.realpath(tmp_path)
        assert "ROOT " + cwd in out.splitlines()
        assert "SOURCE " + cwd in out.splitlines()
        assert "Dev is" not in out and "Usage" not in out


def test_installed_program_runs_from_a_shell(tmp_path):
    program = os.path.join(sysconfig.get_path("scripts"), "Torvel")
    assert os.path.exists(program), "the package is not installed with its program"
    done = subprocess.run([program, "envinfo"], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert "<< Torvel开发脚手架v%s>>" % Torvelo.__version__ in lines
    assert "ROOT_PATH =  " + os.path.realpath(tmp_path) in lines
    assert "TORVEL_CLI_TEST" not in done.stdout


@pytest.mark.parametrize("command", [["envinfo"], ["build"]])
def test_installed_program_into_a_closed_pipe_ends_quietly(tmp_path, command):
    # As `Torvel envinfo | head -1` once the reader has gone: the output is
    # the program's whole job, so it stops, with status 1 and nothing on
    # standard error (no trace, no complaint of the last flush).
    program = os.path.join(sysconfig.get_path("scripts"), "Torvel")
    read, write = os.pipe()
    os.close(read)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    try:
        done = subprocess.run([program, *command], cwd=tmp_path, stdout=write,
                              stderr=subprocess.PIPE, text=True, env=env)
    finally:
        os.close(write)
    assert (done.returncode, done.stderr) == (1, "")
