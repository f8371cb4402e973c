"""The conninfo string for raza.connect(): the classic package's make_dsn()."""

from pg import make_dsn

__all__ = ["make_dsn"]
