"""Every Python block of README.md runs as written, in a fresh interpreter in
an empty directory, against the test servers (MySQL on 127.0.0.1:3306, root,
no password, database `test`, as the README's settings say), and prints what
it says: a line `print(...)  # text` must print the line `text`."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def blocks():
    text = README.read_text(encoding="utf-8")
    found = re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M)
    assert found, "README.md holds no Python block"
    return found


def promised(block):
    """The lines a block says it prints."""
    return [m.group(1).strip() for m in re.finditer(r"^print\(.*\)\s+# (.+)$", block, flags=re.M)]


@pytest.mark.parametrize("block", blocks(), ids=lambda b: b.split("\n")[0][:40])
def test_block_runs_as_written(tmp_path, block):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("TORVELO_") and k not in ("DATA_PATH", "debug")}
    done = subprocess.run([sys.executable, "-c", block], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    for line in promised(block):
        assert line in lines, done.stdout
