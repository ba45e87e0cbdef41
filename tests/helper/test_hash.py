import builtins
import hashlib
import os
import pathlib

import pytest

from Torvelo.helper._hash import Hash

EMPTY_MD5 = "d41d8cd98f00b204e9800998ecf8427e"
EMPTY_SHA1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709"


@pytest.mark.parametrize("text, digest", [
    ("", EMPTY_MD5),
    ("abc", "900150983cd24fb0d6963f7d28e17f72"),
    ("中", hashlib.md5("中".encode("utf-8")).hexdigest()),
    ("a\r\nb", hashlib.md5(b"a\r\nb").hexdigest()),
])
def test_md5_of_text(text, digest):
    result = Hash.md5(text)
    assert result == digest and type(result) is str


@pytest.mark.parametrize("data", [b"", b"abc", bytearray(b"abc"), memoryview(b"\x00\xff")])
def test_md5bytes_gives_text(data):
    result = Hash.md5bytes(data)
    assert type(result) is str and result == hashlib.md5(bytes(data)).hexdigest()


def test_text_bytes_and_file_agree(tmp_path):
    text = "价格 = 5\n"
    path = tmp_path / "f.txt"
    path.write_bytes(text.encode("utf-8"))
    assert Hash.md5(text) == Hash.md5bytes(text.encode("utf-8")) == Hash.md5File(str(path))


@pytest.fixture
def stored(tmp_path):
    """A file holding bytes that text mode would change (line ends, no final break)."""
    content = b"line\r\nnext\rlast"
    path = tmp_path / "stored.bin"
    path.write_bytes(content)
    return path, content


@pytest.mark.parametrize("operation, algorithm", [(Hash.md5File, "md5"), (Hash.sha1File, "sha1")])
@pytest.mark.parametrize("as_path", [str, os.fsencode, pathlib.Path])
def test_file_digest_of_stored_bytes(stored, operation, algorithm, as_path):
    path, content = stored
    assert operation(as_path(path)) == hashlib.new(algorithm, content).hexdigest()


@pytest.mark.parametrize("operation, digest", [(Hash.md5File, EMPTY_MD5), (Hash.sha1File, EMPTY_SHA1)])
def test_empty_file(tmp_path, operation, digest):
    path = tmp_path / "empty"
    path.touch()
    assert operation(str(path)) == digest


@pytest.mark.parametrize("operation", [Hash.md5File, Hash.sha1File])
def test_file_descriptor_is_read_and_closed(stored, operation):
    path, content = stored
    fd = os.open(path, os.O_RDONLY)
    assert len(operation(fd)) in (32, 40)
    with pytest.raises(OSError):
        os.fstat(fd)


@pytest.mark.parametrize("operation", [Hash.md5File, Hash.sha1File])
def test_read_error_reaches_caller_and_file_is_closed(stored, operation):
    path, _ = stored
    fd = os.open(path, os.O_WRONLY)  # opens as "rb", but reading fails
    with pytest.raises(OSError):
        operation(fd)
    with pytest.raises(OSError):
        os.fstat(fd)


def test_file_is_closed_when_digest_fails(monkeypatch):
    closed = []

    class Unhashable:
        def read(self):
            return "text, not bytes"

        def close(self):
            closed.append(True)

    monkeypatch.setattr(builtins, "open", lambda path, mode: Unhashable())
    with pytest.raises(TypeError):
        Hash.md5File("x")
    assert closed == [True]


def test_file_is_closed_after_success(stored, monkeypatch):
    path, _ = stored
    opened = []
    real_open = builtins.open

    def spy(*args, **kwargs):
        opened.append(real_open(*args, **kwargs))
        return opened[-1]

    monkeypatch.setattr(builtins, "open", spy)
    Hash.sha1File(str(path))
    assert opened[0].mode == "rb" and opened[0].closed


@pytest.mark.parametrize("operation", [Hash.md5File, Hash.sha1File])
@pytest.mark.parametrize("fpath, error", [
    ("/nonexistent/torvelo/file", FileNotFoundError),
    (None, TypeError),
])
def test_file_errors_reach_caller(operation, fpath, error):
    with pytest.raises(error):
        operation(fpath)


@pytest.mark.parametrize("operation", [Hash.md5File, Hash.sha1File])
def test_directory_is_refused(tmp_path, operation):
    with pytest.raises(IsADirectoryError):
        operation(str(tmp_path))


@pytest.mark.parametrize("value, error, message", [
    (5, TypeError, "Argument 'text' has incorrect type (expected str, got int)"),
    (b"x", TypeError, "Argument 'text' has incorrect type (expected str, got bytes)"),
    (None, AttributeError, "'NoneType' object has no attribute 'encode'"),
])
def test_md5_rejects_non_text(value, error, message):
    with pytest.raises(error) as err:
        Hash.md5(value)
    assert str(err.value) == message


def test_md5_of_lone_surrogate_raises_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        Hash.md5("\ud800")


@pytest.mark.parametrize("data", ["x", None])
def test_md5bytes_refuses_text_and_none(data):
    with pytest.raises(TypeError):
        Hash.md5bytes(data)


def test_plain_class_of_static_operations():
    assert type(Hash) is type and Hash.__bases__ == (object,)
    assert Hash.__module__ == "Torvelo.helper._hash"
    assert [n for n in vars(Hash) if not n.startswith("__")] == ["md5", "md5bytes", "sha1File", "md5File"]
    assert Hash().md5("abc") == Hash.md5("abc")
    assert Hash.md5(text="abc") == "900150983cd24fb0d6963f7d28e17f72"


@pytest.mark.parametrize("name, signature", [
    ("md5", "md5(text: str) -> str"),
    ("md5bytes", "md5bytes(data)"),
    ("sha1File", "sha1File(fpath)"),
    ("md5File", "md5File(fpath)"),
])
def test_declared_signature_shows_in_help(name, signature):
    assert getattr(Hash, name).__doc__ == signature


@pytest.mark.parametrize("operation, algorithm", [("md5File", "md5"), ("sha1File", "sha1")])
def test_files_are_opened_with_the_builtins_modules_open(stored, operation, algorithm, monkeypatch):
    path, content = stored
    path = str(path)
    # Code run with builtins of its own (none at all here) still digests files.
    scope = {"__builtins__": {}, "Hash": Hash, "path": path}
    assert eval("Hash.%s(path)" % operation, scope) == getattr(hashlib, algorithm)(content).hexdigest()
    # `open` is looked up at each call: a replaced one is used, a removed one is missed
    # as the interpreter misses a name.
    opened = []
    real_open = builtins.open
    monkeypatch.setattr(builtins, "open", lambda *args: opened.append(args) or real_open(*args))
    getattr(Hash, operation)(path)
    assert opened == [(path, "rb")]
    monkeypatch.delattr(builtins, "open")
    with pytest.raises(NameError, match="^name 'open' is not defined$"):
        getattr(Hash, operation)(path)
