"""Builder package entry: one SQL builder class per driver type ("%s_Builder")."""


def _builder(name, doc):
    def make():
        from Torvelo.database.builder.caddrel import Caddrel

        return type(name, (Caddrel,), {"__module__": __name__, "__doc__": doc})

    return make


_LAZY = {
    "Mysql_Builder": _builder("Mysql_Builder", "The SQL builder of the MySQL driver."),
    "Sqlite_Builder": _builder("Sqlite_Builder", "The SQL builder of the SQLite driver."),
}


def __getattr__(name):
    """Makes a builder class on first use, so that the builder loads with the first driver."""
    make = _LAZY.get(name)
    if make is None:
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
    # setdefault keeps the first class made should two threads race here.
    return globals().setdefault(name, make())
