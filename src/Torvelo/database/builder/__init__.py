"""Builder package entry: one SQL builder class per driver type ("%s_Builder")."""
