"""The environment report: its lines, and the flag set around the runtime directories."""
import os

import pytest

import Torvelo
from Torvelo.bin import _pressel
from Torvelo.bin._pressel import showEnvInfo
from Torvelo.helper import Env

FLAG = "TORVEL_CLI_TEST"


class RecordingEnv:
    """Stands in for `Env`: answers attribute reads from `values`, keeps the
    flag in `flags`, and records each read with whether the flag was set then."""

    def __init__(self, values, fail_on=None, fail_remove=False):
        self.values = values
        self.fail_on = fail_on
        self.fail_remove = fail_remove
        self.flags = {}
        self.reads = []
        self.calls = []

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        self.reads.append((name, FLAG in self.flags))
        if name == self.fail_on:
            raise RuntimeError("cannot read " + name)
        return self.values[name]

    def set(self, name, value):
        self.calls.append(("set", name, value))
        self.flags[name] = value

    def remove(self, name):
        self.calls.append(("remove", name))
        if self.fail_remove:
            raise OSError("cannot remove " + name)
        self.flags.pop(name, None)


VALUES = {
    "APP_NAME": "demo", "VERSION": "2.3", "PROJECT_NAME": "proj",
    "ROOT_PATH": "/r", "SOURCE_PATH": "/s", "HOME_PATH": "/h", "CONFIG_PATH": "/c",
    "RUNTIME_PATH": "/rt", "STORAGE_PATH": "/st", "CACHE_PATH": "/ca",
    "LOG_PATH": "/lg", "TMP_PATH": "/tp",
}

REPORT = [
    "<< Torvel开发脚手架v7.7.7>>",
    "应用信息：",
    "APP_NAME =  demo",
    "APP_VERSION =  2.3",
    "PROJECT_NAME =  proj",
    "路径信息：",
    "ROOT_PATH =  /r",
    "SOURCE_PATH =  /s",
    "HOME_PATH =  /h",
    "CONFIG_PATH =  /c",
    "RUNTIME_PATH =  /rt",
    "STORAGE_PATH =  /st",
    "CACHE_PATH =  /ca",
    "LOG_PATH =  /lg",
    "TMP_PATH =  /tp",
]


@pytest.fixture
def use_env(monkeypatch):
    monkeypatch.setattr(_pressel, "__version__", "7.7.7")

    def install(**kwargs):
        env = RecordingEnv(dict(VALUES, **kwargs.pop("values", {})), **kwargs)
        monkeypatch.setattr(_pressel, "Env", env)
        return env

    return install


class TestReport:
    def test_lines(self, use_env, capsys):
        env = use_env()
        assert showEnvInfo() is None
        assert capsys.readouterr().out.splitlines() == REPORT
        assert [name for name, _ in env.reads] == [
            "APP_NAME", "VERSION", "PROJECT_NAME", "ROOT_PATH", "SOURCE_PATH", "HOME_PATH",
            "CONFIG_PATH", "RUNTIME_PATH", "STORAGE_PATH", "CACHE_PATH", "LOG_PATH", "TMP_PATH"]

    @pytest.mark.parametrize("name, value, line", [
        ("VERSION", None, "APP_VERSION =  None"),
        ("APP_NAME", "", "APP_NAME =  "),
        ("PROJECT_NAME", 42, "PROJECT_NAME =  42"),
        ("TMP_PATH", ["a", "b"], "TMP_PATH =  ['a', 'b']"),
    ])
    def test_value_text_form(self, use_env, capsys, name, value, line):
        use_env(values={name: value})
        showEnvInfo()
        assert line in capsys.readouterr().out.splitlines()

    @pytest.mark.parametrize("version, banner", [
        ("1.0", "<< Torvel开发脚手架v1.0>>"),
        ("", "<< Torvel开发脚手架v>>"),
    ])
    def test_banner(self, use_env, monkeypatch, capsys, version, banner):
        use_env()
        monkeypatch.setattr(_pressel, "__version__", version)
        showEnvInfo()
        assert capsys.readouterr().out.splitlines()[0] == banner

    def test_package_version_is_shown(self, capsys):
        showEnvInfo()
        assert capsys.readouterr().out.splitlines()[0] == "<< Torvel开发脚手架v%s>>" % Torvelo.__version__

    @pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"x": 1})])
    def test_arguments_are_refused(self, use_env, capsys, args, kwargs):
        env = use_env()
        with pytest.raises(TypeError):
            showEnvInfo(*args, **kwargs)
        assert capsys.readouterr().out == ""
        assert env.reads == [] and env.calls == []

    def test_documentation(self):
        assert "查看环境信息\n:return:" in showEnvInfo.__doc__


class TestFlag:
    def test_set_only_while_runtime_directories_are_read(self, use_env):
        env = use_env()
        showEnvInfo()
        seen = dict(env.reads)
        assert not any(seen[n] for n in ("APP_NAME", "ROOT_PATH", "HOME_PATH", "CONFIG_PATH"))
        assert all(seen[n] for n in ("RUNTIME_PATH", "STORAGE_PATH", "CACHE_PATH",
                                     "LOG_PATH", "TMP_PATH"))
        assert env.calls == [("set", FLAG, True), ("remove", FLAG)]
        assert env.flags == {}

    @pytest.mark.parametrize("fail_on, printed", [
        ("RUNTIME_PATH", 10), ("CACHE_PATH", 12), ("TMP_PATH", 14),
    ])
    def test_removed_when_the_report_fails_while_set(self, use_env, capsys, fail_on, printed):
        env = use_env(fail_on=fail_on)
        with pytest.raises(RuntimeError, match="cannot read " + fail_on):
            showEnvInfo()
        assert capsys.readouterr().out.splitlines() == REPORT[:printed]
        assert env.calls == [("set", FLAG, True), ("remove", FLAG)]
        assert env.flags == {}

    def test_not_touched_when_the_report_fails_before(self, use_env, capsys):
        env = use_env(fail_on="HOME_PATH")
        with pytest.raises(RuntimeError):
            showEnvInfo()
        assert capsys.readouterr().out.splitlines() == REPORT[:8]
        assert env.calls == []

    def test_failing_removal_after_a_failure_keeps_the_first_error_as_context(self, use_env):
        use_env(fail_on="LOG_PATH", fail_remove=True)
        with pytest.raises(OSError, match="cannot remove") as info:
            showEnvInfo()
        assert isinstance(info.value.__context__, RuntimeError)

    def test_failing_removal_after_a_complete_report(self, use_env):
        use_env(fail_remove=True)
        with pytest.raises(OSError, match="cannot remove"):
            showEnvInfo()

    def test_real_env_clears_the_process_flag(self, monkeypatch, capsys):
        seen = []
        monkeypatch.setenv(FLAG, "left over")

        class Probe:
            def __str__(self):
                seen.append(os.environ.get(FLAG))
                return "probe"

        monkeypatch.setattr(Env, "RUNTIME_PATH", Probe())
        showEnvInfo()
        assert seen == ["True"]
        assert FLAG not in os.environ
        assert "RUNTIME_PATH =  probe" in capsys.readouterr().out.splitlines()
