"""The README's main job runs on SQLite alone and shows what it promises."""
import pathlib
import subprocess
import sys


def test_quickstart(tmp_path):
    script = pathlib.Path(__file__).resolve().parents[1] / "examples" / "quickstart.py"
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120,
                          cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    out = done.stdout
    committed = "[{'item': 'tea', 'qty': 2}, {'item': 'cake', 'qty': 5}, {'item': 'coffee', 'qty': 1}]"
    for line in [
        "rows: [{'item': 'tea', 'qty': 2}, {'item': 'cake', 'qty': 5}]",
        "_connect type is <class 'Torvelo.database.driver.fennory.Fennory'>",
        "inside the inner level: [{'n': 0}]",
        "inner level rolled back: changed my mind",
        "committed: " + committed,
        "last SQL: SELECT item, qty FROM app_orders ORDER BY id",
        "with its values: SELECT * FROM app_orders WHERE qty > 1",
        "column qty   INTEGER      default=1 primary=False",
        "primary key: id | types: {'id': 'int', 'item': 'str', 'qty': 'int'}",
        "table size: {'database': 'main', 'table': 'app_orders', 'records': 3,",
        "执行查询操作： SELECT `id`,`total` FROM `orders` `o`,`app_user` `u` ",
        "file cache: " + committed + " | missing: default",
        "tagged: {'item': 'tea', 'qty': 2}",
        "after clearing the tag: False",
        "memory cache: hits = 3 | pulled: 3 | left: None",
        "[Torvelo.database.driver.karnoth -> close] 关闭连接",
    ]:
        assert line in out
    assert "the logger writes to standard error" in done.stderr
    assert "Traceback" not in done.stderr
    assert list(tmp_path.iterdir()) == []
