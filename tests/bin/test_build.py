"""The package file lister."""
import os

import pytest

from Torvelo.bin._build import Build


def make_tree(root, files):
    """Creates each relative path under `root`: a file, or a directory when it ends in "/"."""
    for rel in files:
        path = root / rel
        if rel.endswith("/"):
            path.mkdir(parents=True, exist_ok=True)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text("")


def native(rel):
    return rel.replace("/", os.sep)


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


class TestFetchPackageFiles:
    def test_package_with_a_subpackage(self, workdir):
        make_tree(workdir, ["pkg/__init__.py", "pkg/mod.py", "pkg/sub/__init__.py",
                            "pkg/sub/inner.py", "pkg/notes.txt", "other/skip.py"])
        headers, modules = Build.fetchPackageFiles("pkg")
        assert headers == [native("pkg/__init__.py"), native("pkg/sub/__init__.py")]
        assert modules == {"pkg.mod": native("pkg/mod.py"),
                           "pkg.sub.inner": native("pkg/sub/inner.py")}

    @pytest.mark.parametrize("files, expected", [
        # the dotted name ends at the first ".py", also inside a directory name
        (["pkg/lib.pyx/m.py"], {"pkg.lib": "pkg/lib.pyx/m.py"}),
        # a later entry with the same dotted name replaces the earlier one
        (["pkg/a.py", "pkg/a.pyz/b.py"], {"pkg.a": "pkg/a.pyz/b.py"}),
        # an entry named only ".py" has no suffix
        (["pkg/.py", "pkg/m.py"], {"pkg.m": "pkg/m.py"}),
        # a directory whose name matches is listed like a file
        (["pkg/d.py/"], {"pkg.d": "pkg/d.py"}),
        # deeper levels are joined by dots
        (["pkg/a/b/c/m.py"], {"pkg.a.b.c.m": "pkg/a/b/c/m.py"}),
    ])
    def test_modules(self, workdir, files, expected):
        make_tree(workdir, files)
        headers, modules = Build.fetchPackageFiles("pkg")
        assert headers == []
        assert modules == {k: native(v) for k, v in expected.items()}

    def test_every_occurrence_of_the_parent_directory_is_cut(self, workdir):
        # pkg/<workdir without its root>/m.py: the working directory's text
        # stands twice in the file's path.
        nested = os.path.join("pkg", str(workdir).lstrip(os.sep))
        make_tree(workdir, [os.path.join(nested, "m.py"), os.path.join(nested, "__init__.py")])
        headers, modules = Build.fetchPackageFiles("pkg")
        assert headers == [native("pkg/__init__.py")]
        assert modules == {"pkg.m": native("pkg/m.py")}

    def test_absolute_name_stands_by_itself(self, tmp_path, monkeypatch):
        make_tree(tmp_path, ["pkg/__init__.py", "pkg/m.py"])
        elsewhere = tmp_path / "elsewhere"
        elsewhere.mkdir()
        monkeypatch.chdir(elsewhere)
        assert Build.fetchPackageFiles(pkg_name=str(tmp_path / "pkg")) == (
            [native("pkg/__init__.py")], {"pkg.m": native("pkg/m.py")})

    @pytest.mark.parametrize("name", ["missing", "pkg/missing"])
    def test_missing_directory_gives_empty_results(self, workdir, name):
        make_tree(workdir, ["pkg/m.py"])
        assert Build.fetchPackageFiles(name) == ([], {})

    @pytest.mark.parametrize("value, message", [
        (5, "Argument 'pkg_name' has incorrect type (expected str, got int)"),
        (b"pkg", "Argument 'pkg_name' has incorrect type (expected str, got bytes)"),
        (type("Text", (str,), {})("pkg"),
         "Argument 'pkg_name' has incorrect type (expected str, got Text)"),
        (None, "join()"),
    ])
    def test_wrong_types(self, workdir, value, message):
        with pytest.raises(TypeError) as info:
            Build.fetchPackageFiles(value)
        assert message in str(info.value)

    def test_documentation(self):
        assert "获取包文件目录\n:param pkg_name:\n:return:" in Build.fetchPackageFiles.__doc__
        assert "pkg_name: str" in Build.fetchPackageFiles.__doc__


def test_setup_prints_one_line(capsys):
    assert Build.setup() is None
    assert capsys.readouterr().out == "setup\n"


def test_plain_class_with_two_class_methods():
    assert type(Build) is type and Build.__bases__ == (object,)
    assert {k for k in vars(Build) if not k.startswith("__")} == {"fetchPackageFiles", "setup"}
    assert all(isinstance(vars(Build)[k], classmethod) for k in ("fetchPackageFiles", "setup"))
