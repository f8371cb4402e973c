"""The classic interface of Kestrune.

Every public name of the compiled core ``_pg`` under its own name (the
connection, query, notice and source types, the exception classes, the
constants and the module functions), plus :func:`connect` and
:func:`make_dsn`, which take libpq's keywords, and the named-tuple rows that
``Query.namedresult()`` returns once this package is imported.

Importing the package installs the ``namedresult`` callable, unless one has
been set already; it changes no other setting of the core.
"""

from __future__ import annotations

import functools
from collections import namedtuple
from collections.abc import Callable, Iterable
from typing import Any

import _pg
from _pg import *  # noqa: F403  (the core's names are this package's names)
from _pg import Connection, Query, conninfo_parse, get_namedresult, set_namedresult

__version__: str = _pg.__version__

# The core's connect() calls two parameters by its own names; they are
# accepted here as well, as the libpq keywords they stand for.
_ALIASES = {"opt": "options", "passwd": "password"}


def _is_conninfo(text: str) -> bool:
    """Tell whether libpq reads `text` as a connection string rather than a database name."""
    return "=" in text or text.startswith(("postgresql://", "postgres://"))


def _quote(value: str) -> str:
    """Quote a value for the ``keyword=value`` form of a connection string."""
    return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"


def make_dsn(dsn: str | None = None, **kwargs: Any) -> str:
    """Merge a connection string and libpq keywords into one connection string.

    `dsn` is a libpq connection string (``"host=db port=5433"``), a
    ``postgresql://`` URI, or a bare database name; each keyword argument is
    a libpq connection parameter (``host``, ``port``, ``dbname``, ``user``,
    ``password``, ``connect_timeout``, ``sslmode``, ``application_name``,
    ``options``, ``target_session_attrs`` and the rest), and overrides the
    same parameter given in `dsn`. Keywords whose value is None are ignored;
    other values are passed as their ``str()``. ``opt`` and ``passwd`` are
    accepted as the names of ``options`` and ``password``.

    The string is read by libpq's own parser, so an unknown keyword or a
    malformed string raises :class:`ProgrammingError` here, before any
    connection is tried. When there is nothing to merge, a connection string
    or URI is returned as given; an empty result means libpq's defaults.
    """
    if dsn is not None and not isinstance(dsn, str):
        raise TypeError(f"make_dsn() expects a str or None as dsn, not {type(dsn).__name__}")
    params: dict[str, str] = {}
    if dsn:
        if _is_conninfo(dsn):
            parsed = conninfo_parse(dsn)
            if not any(v is not None for v in kwargs.values()):
                return dsn
            params = {key: value for key, value in parsed.items() if value is not None}
        else:
            params["dbname"] = dsn
    for key, value in kwargs.items():
        if value is None:
            continue
        params[_ALIASES.get(key, key)] = value if isinstance(value, str) else str(value)
    merged = " ".join(f"{key}={_quote(value)}" for key, value in params.items())
    if merged:
        conninfo_parse(merged)  # unknown keywords are refused before connecting
    return merged


def connect(dsn: str | None = None, **kwargs: Any) -> Connection:
    """Open a connection from a connection string or URI and libpq keywords.

    The arguments are those of :func:`make_dsn`: ``pg.connect("dbname=test",
    host="db", connect_timeout=5)``; with none at all, libpq's defaults and
    the ``PG*`` environment variables decide. Returns a :class:`Connection`.
    """
    conninfo = make_dsn(dsn, **kwargs)
    return _pg.connect(conninfo) if conninfo else _pg.connect()


@functools.lru_cache(maxsize=1024)
def _row_maker(names: tuple[str, ...]) -> Callable[[Iterable[Any]], tuple[Any, ...]]:
    """The maker of named tuples for one tuple of column names, made once.

    Names that cannot be fields (not identifiers, keywords, duplicates, names
    starting with an underscore) become positional names ``_0``, ``_1`` ...
    """
    row = namedtuple("Row", names, rename=True)  # type: ignore[misc]
    make: Callable[[Iterable[Any]], tuple[Any, ...]] = row._make
    return make


def _namedresult(query: Query) -> list[tuple[Any, ...]]:
    """Rows of `query` as named tuples whose fields are the column names."""
    return list(map(_row_maker(tuple(query.listfields())), query.getresult()))


if get_namedresult() is None:
    set_namedresult(_namedresult)
