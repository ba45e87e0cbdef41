"""What the driver base adds to every statement, side by side in one run.

A dialect whose `_executeSQL` does nothing is driven through the base's
statement interface (`query`, `fetchone`, `execute`), through
`getConnection` with an open link (what every dialect executor calls first)
and through `getConfig`. Each is timed against a plain-Python version of the
same rules (in this script) and against calling `_executeSQL` directly, the
floor that any driver base has to pay. Each timing is the best of N runs;
a ratio is the plain-Python time divided by the C++ time.

    python benchmarks/driver_base.py [--repeat N]
"""
import argparse
import timeit

from Torvelo.database.driver.karnoth import BaseDriver
from Torvelo.database.driver.meta.velisk import MetaDataInterface
from Torvelo.database.driver.transaction.ostrevan import TransactionInterface


class Meta(MetaDataInterface):
    def getVersion(self): pass
    def getDatabases(self, exclude=True): pass
    def getDbUsage(self, dbName=None, unit=True): pass
    def getTables(self, dbName=None, prefix=None, exclude=True): pass
    def getTablesUsage(self, tableName=None, dbName=None, unit=True, exclude=True): pass
    def getFields(self, tableName, force=False): pass


class Trans(TransactionInterface):
    def supportSavepoint(self): return True
    def startTrans(self): pass
    def commit(self): pass
    def rollback(self): pass


class Driver(BaseDriver, Meta, Trans):
    def __init__(self, config):
        config["type"] = "mysql"
        super().__init__(config)

    def _createConnection(self, config):
        return object()

    def _executeSQL(self, sql, bind=None, master=None, callback=None):
        return None


class PlainDriver(Driver):
    """The same rules written in Python."""

    def getConfig(self, key=None, default=None):
        if key is not None and type(key) is not str:
            raise TypeError("key")
        if key is None or not key.strip():
            return self._config
        if key in self._config:
            return self._config[key]
        lower = key.lower()
        for k, v in self._config.items():
            if isinstance(k, str) and k.lower() == lower:
                return v
        return default

    def ping(self, connect=None, reconnect=False):
        if connect is not None:
            return True
        if self._linkID is None:
            self.getConnection(master=True)
        return self._linkID is not None

    def getConnection(self, master=False):
        if self.getConfig("deploy"):
            raise NotImplementedError
        if self._linkID is None:
            self._linkID = self._linkRead = self._linkWrite = self.connect()
        self.ping(connect=self._linkID, reconnect=True)
        return self._linkID

    def query(self, sql, bind=None, master=False):
        if sql is not None and type(sql) is not str:
            raise TypeError("sql")
        if self._read_master:
            master = self._read_master
        result = self._executeSQL(sql=sql, bind=bind, master=master, callback="fetchall")
        if result is not None and type(result) is not list:
            raise TypeError("Expected list")
        return result

    def fetchone(self, sql, bind=None, master=False):
        if sql is not None and type(sql) is not str:
            raise TypeError("sql")
        if self._read_master:
            master = self._read_master
        result = self._executeSQL(sql=sql, bind=bind, master=master, callback="fetchone")
        if result is not None and type(result) is not dict:
            raise TypeError("Expected dict")
        return result

    def execute(self, sql, bind=None):
        if sql is not None and type(sql) is not str:
            raise TypeError("sql")
        return self._executeSQL(sql=sql, bind=bind, master=True)


CASES = [
    ("query", "d.query('SELECT 1')"),
    ("fetchone", "d.fetchone('SELECT 1', [1])"),
    ("execute", "d.execute('UPDATE t SET a=1')"),
    ("getConnection", "d.getConnection(master=True)"),
    ("getConfig lower", "d.getConfig('deploy')"),
    ("getConfig mixed", "d.getConfig('Deploy')"),
]


def best(stmt, driver, number, repeat):
    return min(timeit.repeat(stmt, globals={"d": driver}, number=number, repeat=repeat)) / number


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--number", type=int, default=200000)
    args = parser.parse_args()

    import contextlib
    import io

    with contextlib.redirect_stdout(io.StringIO()):  # the connection reports
        ours, plain = Driver({}), PlainDriver({})
        ours.getConnection(), plain.getConnection()
    floor = best("d._executeSQL(sql='S', bind=None, master=False, callback='fetchall')", ours,
                 args.number, args.repeat)
    print("%-16s %10s %10s %8s %14s" % ("operation", "C++ ns", "Python ns", "ratio",
                                         "over floor ns"))
    for label, stmt in CASES:
        c, p = best(stmt, ours, args.number, args.repeat), best(stmt, plain, args.number,
                                                                 args.repeat)
        extra = "%14.0f" % ((c - floor) * 1e9) if label in ("query", "fetchone", "execute") \
            else "%14s" % "-"
        print("%-16s %10.0f %10.0f %7.1fx %s" % (label, c * 1e9, p * 1e9, p / c, extra))
    print("floor: a direct _executeSQL call takes %.0f ns" % (floor * 1e9))


if __name__ == "__main__":
    main()
