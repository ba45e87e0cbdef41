"""The README's main job runs."""
import pathlib
import subprocess
import sys


def test_quickstart_runs_renders_a_query_and_uses_a_sqlite_file():
    script = pathlib.Path(__file__).resolve().parents[1] / "examples" / "quickstart.py"
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "执行查询操作： SELECT `id`,`total` FROM `orders` `o`,`app_user` `u` \n" in done.stdout
    assert "the logger writes to standard error" in done.stderr
    rows = "[{'item': 'tea', 'qty': 2}, {'item': 'coffee', 'qty': 1}]"
    assert "in the transaction, depth 1 : " + rows + "\n" in done.stdout
    assert "committed: " + rows + "\n" in done.stdout
    assert "column qty   INTEGER      default=1 primary=False\n" in done.stdout
    assert "'table': 'orders', 'records': 2, 'data_usage': '328 Bytes'" in done.stdout
