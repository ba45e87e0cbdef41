"""Query package entry: the concrete query class `Query`."""


def _query():
    from Torvelo.database.query.ferlund import BaseQuery

    return type("Query", (BaseQuery,), {
        "__module__": __name__, "__doc__": "The query class drivers hand out by default."})


_LAZY = {"Query": _query}


def __getattr__(name):
    """Makes `Query` on first use, so that loading `raw` alone does not load it."""
    make = _LAZY.get(name)
    if make is None:
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
    # setdefault keeps the first class made should two threads race here.
    return globals().setdefault(name, make())
