import sqlite3 as standard

import pytest


def interfaces():
    """The database interfaces a SQLite driver can be loaded with: pysqlcipher3
    where it is installed, and the standard module."""
    found = [pytest.param(standard, id="sqlite3")]
    try:
        from pysqlcipher3 import dbapi2
    except ImportError:
        found.append(pytest.param(None, id="pysqlcipher3",
                                  marks=pytest.mark.skip(reason="pysqlcipher3 is not installed")))
    else:
        found.insert(0, pytest.param(dbapi2, id="pysqlcipher3"))
    return found


@pytest.fixture
def data_dir(tmp_path, monkeypatch):
    """The data directory of the SQLite files, in a scratch folder."""
    path = tmp_path / "data"
    monkeypatch.setenv("DATA_PATH", str(path))
    return path


@pytest.fixture(params=interfaces())
def interface(request, monkeypatch):
    """Each database interface in turn, as the one the driver module loaded."""
    from Torvelo.database.driver import fennory

    monkeypatch.setattr(fennory, "sqlite3", request.param)
    return request.param


@pytest.fixture
def make_fennory(data_dir):
    """Drivers over files in the data directory; each is closed at the end."""
    from Torvelo.database.driver.fennory import Fennory

    made = []

    def make(**settings):
        settings.setdefault("database", "app.db")
        driver = Fennory(settings)
        made.append(driver)
        return driver

    yield make
    for driver in made:
        driver.close()


@pytest.fixture
def fennory(make_fennory, capsys):
    """A driver over app.db, its connection already open; the progress lines
    it printed so far are dropped."""
    driver = make_fennory()
    driver.getConnection()
    capsys.readouterr()
    return driver


@pytest.fixture
def peek(data_dir):
    """A second, independent connection to a file of the data directory: what
    other readers of the database see."""
    opened = []

    def open_(name="app.db"):
        link = standard.connect(str(data_dir / name))
        opened.append(link)
        return link

    yield open_
    for link in opened:
        link.close()
