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
import urllib.parse
from collections import namedtuple
from typing import Any

import _pg
from _pg import (
    Connection as Connection,
    Query as Query,
    Notice as Notice,
    Source as Source,
    Error as Error,
    Warning as Warning,
    InterfaceError as InterfaceError,
    DatabaseError as DatabaseError,
    InternalError as InternalError,
    OperationalError as OperationalError,
    ProgrammingError as ProgrammingError,
    IntegrityError as IntegrityError,
    DataError as DataError,
    NotSupportedError as NotSupportedError,
    version as version,
    RESULT_EMPTY as RESULT_EMPTY,
    RESULT_DML as RESULT_DML,
    RESULT_DDL as RESULT_DDL,
    RESULT_DQL as RESULT_DQL,
    TRANS_IDLE as TRANS_IDLE,
    TRANS_ACTIVE as TRANS_ACTIVE,
    TRANS_INTRANS as TRANS_INTRANS,
    TRANS_INERROR as TRANS_INERROR,
    TRANS_UNKNOWN as TRANS_UNKNOWN,
    conninfo_parse as conninfo_parse,
    escape_string as escape_string,
    escape_bytea as escape_bytea,
    unescape_bytea as unescape_bytea,
    get_datestyle as get_datestyle,
    set_datestyle as set_datestyle,
    get_decimal_point as get_decimal_point,
    set_decimal_point as set_decimal_point,
    get_decimal as get_decimal,
    set_decimal as set_decimal,
    get_bool as get_bool,
    set_bool as set_bool,
    get_array as get_array,
    set_array as set_array,
    get_bytea_escaped as get_bytea_escaped,
    set_bytea_escaped as set_bytea_escaped,
    get_namedresult as get_namedresult,
    set_namedresult as set_namedresult,
    get_jsondecode as get_jsondecode,
    set_jsondecode as set_jsondecode,
    cast_array as cast_array,
    cast_record as cast_record,
    cast_hstore as cast_hstore,
)

# Every other public name of the core is this package's too (connect() is
# replaced below).
globals().update({name: value for name, value in vars(_pg).items()
                  if not name.startswith("_") and name not in globals()})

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


def _is_utf8(text: str) -> bool:
    """Tell whether `text` holds no surrogate escapes, so that it goes to libpq as it is."""
    try:
        text.encode()
    except UnicodeEncodeError:
        return False
    return True


def _uri(params: dict[str, str]) -> str:
    """The parameters as a URI whose values are percent-encoded bytes: the one form of
    a connection string that carries bytes that are not UTF-8 in ASCII text."""
    query = "&".join(
        f"{key}={urllib.parse.quote(value.encode('utf-8', 'surrogateescape'), safe='')}"
        for key, value in params.items()
    )
    return "postgresql://?" + query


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
    Bytes that are not UTF-8 (``%ff`` in a URI) come back from the parser as
    surrogate escapes; a result holding any is written as a URI with those
    bytes percent-encoded, which libpq reads back as the same bytes.
    """
    if dsn is not None and not isinstance(dsn, str):  # pyright: ignore[reportUnnecessaryIsInstance]
        raise TypeError(f"make_dsn() expects a str or None as dsn, not {type(dsn).__name__}")
    params: dict[str, str] = {}
    if dsn:
        if _is_conninfo(dsn):
            parsed = conninfo_parse(dsn)
            if not any(v is not None for v in kwargs.values()) and _is_utf8(dsn):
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
        if not _is_utf8(merged):
            # Values with bytes that are not UTF-8 (from a URI's %ff, as
            # conninfo_parse() hands them out): libpq gets the bytes back.
            return _uri(params)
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
def _row_type(names: tuple[str, ...]) -> type[tuple[Any, ...]]:
    """The named-tuple class for one tuple of column names, made once.

    Names that cannot be fields (not identifiers, keywords, duplicates, names
    starting with an underscore) become positional names ``_0``, ``_1`` ...
    """
    row: type[tuple[Any, ...]] = namedtuple("Row", names, rename=True)  # type: ignore[misc]
    return row


def _namedresult(query: Query) -> list[tuple[Any, ...]]:
    """Rows of `query` as named tuples whose fields are the column names."""
    # The core builds the rows as instances of the class, as Row._make would.
    return query.tupleresult(_row_type(tuple(query.listfields())))


if get_namedresult() is None:
    set_namedresult(_namedresult)
