"""Torvelo core library (package entry: the version)."""

__version__ = "0.1.0"
