"""The SQLite driver under the name the manager looks up for the type "sqlite"."""

from Torvelo.database.driver.fennory import Fennory as Sqlite_Driver

__all__ = ["Sqlite_Driver"]
