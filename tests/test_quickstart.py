"""The README's main job runs."""
import pathlib
import subprocess
import sys


def test_quickstart_runs_and_renders_a_query():
    script = pathlib.Path(__file__).resolve().parents[1] / "examples" / "quickstart.py"
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "执行查询操作： SELECT `id`,`total` FROM `orders` `o`,`app_user` `u` \n" in done.stdout
    assert "the logger writes to standard error" in done.stderr
