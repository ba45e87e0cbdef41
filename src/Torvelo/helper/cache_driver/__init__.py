"""Package entry; makes this folder importable."""
