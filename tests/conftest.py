import os

import pytest


@pytest.fixture(scope="session")
def mysql_settings():
    """Connection settings of the MariaDB/MySQL server the database tests run against."""
    return {
        "host": os.environ.get("TORVELO_TEST_MYSQL_HOST", "127.0.0.1"),
        "port": int(os.environ.get("TORVELO_TEST_MYSQL_PORT", "3306")),
        "username": os.environ.get("TORVELO_TEST_MYSQL_USER", "root"),
        "password": os.environ.get("TORVELO_TEST_MYSQL_PASSWORD", ""),
        "database": os.environ.get("TORVELO_TEST_MYSQL_DATABASE", "test"),
    }


@pytest.fixture
def mysql_connection(mysql_settings):
    """A plain PyMySQL connection to the test server (the server must be up)."""
    pymysql = pytest.importorskip("pymysql")
    conn = pymysql.connect(host=mysql_settings["host"], port=mysql_settings["port"],
                           user=mysql_settings["username"], password=mysql_settings["password"],
                           database=mysql_settings["database"], charset="utf8mb4")
    yield conn
    conn.close()


@pytest.fixture
def run_python():
    """Runs a script in a fresh interpreter, so that a crash cannot take the test run
    down with it; gives the finished process (text output captured)."""
    import subprocess
    import sys
    import textwrap

    def run(code):
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                              capture_output=True, text=True, timeout=300)

    return run


@pytest.fixture
def wait_for_sole_thread():
    """Waits (up to `seconds`) until this process runs no thread but the
    calling one, before a test forks. A thread the interpreter has let go of
    (after `join()`, or a native one that signalled it is done) may still be
    ending in C, freeing its memory or closing its drivers; a fork then may
    copy a lock that thread holds into the child, and the sanitizer
    runtime's allocator, unlike the C library's, does not guard its locks
    across fork."""
    import time

    def wait(seconds=10):
        deadline = time.monotonic() + seconds
        while len(os.listdir("/proc/self/task")) > 1 and time.monotonic() < deadline:
            time.sleep(0.01)

    return wait
