"""The file driver when a write fails part-way: a child process whose file
size is limited (RLIMIT_FSIZE, with SIGXFSZ ignored so that the write fails
with EFBIG instead of killing the process) writes over an existing entry."""
import errno
import json
import os
import re
import subprocess
import sys

import pytest

from Torvelo.helper.cache_driver.gostrel import FileDriver

# Runs one cache operation under a file size limit and prints what came of it.
CHILD = r"""
import json, resource, signal, sys
from Torvelo.helper.cache_driver.gostrel import FileDriver

path, limit, operation = sys.argv[1], int(sys.argv[2]), sys.argv[3]
driver = FileDriver({"path": path})
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
try:
    result = {"returned": repr(eval(operation))}
except BaseException as error:
    result = {"raised": type(error).__name__, "errno": getattr(error, "errno", None),
              "is_os_error": isinstance(error, OSError)}
print(json.dumps(result))
"""

BIG = "x" * 100000
ENTRY = re.compile(r"[0-9a-f]{30}|[0-9a-f]{32}")


def run_limited(path, limit, operation):
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run([sys.executable, "-c", CHILD, path, str(limit), operation],
                          capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def files_below(path):
    return sorted(os.path.relpath(os.path.join(root, name), path)
                  for root, _, names in os.walk(path) for name in names)


@pytest.fixture
def cache_dir(tmp_path):
    return str(tmp_path / "cache")


# (what was stored before, the file size limit, the operation, the value the
# operation would have stored): each limit lets the write start and stops it
# before the end, inside the header or inside the value.
CASES = [
    pytest.param("old", 1000, "driver.set('k', %r)" % BIG, id="set-value-cut"),
    pytest.param("old", 2, "driver.set('k', 'new')", id="set-header-cut"),
    pytest.param(41, 3, "driver.inc('k', 1)", id="inc"),
    pytest.param(41, 3, "driver.dec('k', 1)", id="dec"),
    pytest.param("old", 1000, "driver.setMultiple({'k': %r})" % BIG, id="setMultiple"),
    pytest.param("old", 1000, "driver.tag('t').set('k', %r)" % BIG, id="tag-set"),
]


class TestWriteCutShort:
    @pytest.mark.parametrize("before, limit, operation", CASES)
    def test_failure_is_reported_and_the_entry_survives(self, cache_dir, before, limit,
                                                        operation):
        driver = FileDriver({"path": cache_dir})
        assert driver.set("k", before) is True
        entry = driver.getCacheKey("k")
        with open(entry, "rb") as f:
            stored = f.read()
        listed = files_below(cache_dir)

        result = run_limited(cache_dir, limit, operation)

        # The failure is reported: an OSError (EFBIG), or a false result.
        if "raised" in result:
            assert result["is_os_error"], result
            assert result["errno"] == errno.EFBIG, result
        else:
            assert result["returned"] in ("False", "None", "0"), result
        # The previous entry is there, whole and readable.
        with open(entry, "rb") as f:
            assert f.read() == stored
        assert FileDriver({"path": cache_dir}).get("k") == before
        # No temporary file is left behind: whatever is new is an entry (a
        # tag index that the operation wrote before the value), or the lock
        # file of the cache directory that `inc` takes.
        left = [name for name in files_below(cache_dir) if name not in listed and name != ".lock"]
        assert all(ENTRY.fullmatch(os.path.basename(name)) for name in left), left

    def test_after_the_limit_is_gone_the_write_succeeds(self, cache_dir):
        driver = FileDriver({"path": cache_dir})
        driver.set("k", "old")
        run_limited(cache_dir, 1000, "driver.set('k', %r)" % BIG)
        assert driver.set("k", BIG) is True
        assert driver.get("k") == BIG
        assert files_below(cache_dir) == [os.path.relpath(driver.getCacheKey("k"), cache_dir)]
