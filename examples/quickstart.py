"""A first look at the Torvelo core library."""

import Torvelo
from Torvelo.database.query.raw import Raw
from Torvelo.helper import Config, Env


def main():
    print("Torvelo", Torvelo.__version__, "in", Env.ROOT_PATH)

    Config.load({"database": {"default": "sqlite",
                              "connections": {"sqlite": {"type": "sqlite", "database": ":memory:"}}}})
    print("default connection:", Config.get("database.default"))

    expr = Raw("price * :rate", {"rate": 1.2})
    print("raw expression:", expr, "with", expr.getBind())


if __name__ == "__main__":
    main()
