"""Query package entry: the concrete query class `Query`."""
