"""Binary COPY for the sync and asyncio Copy objects alike: which statements are
binary, the column types of set_types() as OIDs, and the per-COPY state that
formats rows (the file header once, the trailer at the end) and parses them,
both in the core.

A COPY holds its connection for the whole block, so no query can look a type
name up while it runs: names are answered from the built-in types the binary
writers and loaders know (with their SQL spellings), then from the names the
connection has already looked up in the catalogue.
"""

from __future__ import annotations

import re
from collections import deque
from collections.abc import Sequence
from typing import Any, Optional, Union

import _pg
from _pg import ProgrammingError

_copy_format_binary = _pg.copy_format_binary
_copy_parse_binary = _pg.copy_parse_binary

TRAILER = b"\xff\xff"

# FORMAT binary (quoted or not) among the options, or the old syntax:
# COPY BINARY t ..., ... FROM STDIN [WITH] BINARY.
_BINARY = re.compile(
    r"""\bformat\s+(?:binary|'binary'|"binary")(?![\w$])"""
    r"""|^\s*copy\s+binary\b"""
    r"""|\b(?:stdin|stdout)\s+(?:with\s+)?binary(?![\w$])""",
    re.I,
)
# What may hide words from the search: comments, string literals (E'' with
# backslash escapes), quoted identifiers, dollar quotes.
_HIDING = re.compile(
    r"""--[^\n]*|/\*.*?\*/|[eE]'(?:[^'\\]|\\.|'')*'|'(?:[^']|'')*'|"(?:[^"]|"")*"|(\$\w*\$).*?\1""",
    re.S,
)


def _unhidden(m: "re.Match[str]") -> str:
    """A literal or identifier that is the word binary stays (FORMAT 'binary'; the
    server reads it case-sensitively); everything else that hides text becomes a space."""
    text = m.group(0)
    return text if text[1:-1] == "binary" and text[0] in "'\"" else " "


def is_binary(statement: Union[str, bytes]) -> bool:
    """Whether a COPY statement's data is in the binary format, from its options."""
    if isinstance(statement, bytes):
        statement = statement.decode("latin-1")
    return _BINARY.search(_HIDING.sub(_unhidden, statement)) is not None


# Built-in types with binary writers and loaders: name -> (OID, array OID).
_BUILTIN: dict[str, tuple[int, int]] = {
    "bool": (16, 1000),
    "bytea": (17, 1001),
    "name": (19, 1003),
    "int8": (20, 1016),
    "int2": (21, 1005),
    "int4": (23, 1007),
    "text": (25, 1009),
    "oid": (26, 1028),
    "json": (114, 199),
    "cidr": (650, 651),
    "float4": (700, 1021),
    "float8": (701, 1022),
    "inet": (869, 1041),
    "bpchar": (1042, 1014),
    "varchar": (1043, 1015),
    "date": (1082, 1182),
    "time": (1083, 1183),
    "timestamp": (1114, 1115),
    "timestamptz": (1184, 1185),
    "interval": (1186, 1187),
    "timetz": (1266, 1270),
    "numeric": (1700, 1231),
    "uuid": (2950, 2951),
    "jsonb": (3802, 3807),
}

# The SQL spellings of the same types.
_ALIASES = {
    "boolean": "bool",
    "bigint": "int8",
    "smallint": "int2",
    "integer": "int4",
    "int": "int4",
    "real": "float4",
    "double precision": "float8",
    "decimal": "numeric",
    "character": "bpchar",
    "char": "bpchar",
    "character varying": "varchar",
    "timestamp without time zone": "timestamp",
    "timestamp with time zone": "timestamptz",
    "time without time zone": "time",
    "time with time zone": "timetz",
}

_MODIFIER = re.compile(r"\s*\([^)]*\)")
_SPACES = re.compile(r"\s+")


def _builtin_oid(name: str) -> Optional[int]:
    """The OID of a built-in type name ("int4", "integer", "numeric(12,2)",
    "int8[]", "_int8", "pg_catalog.text"), or None."""
    key = _SPACES.sub(" ", _MODIFIER.sub("", name)).strip().lower()
    if key.startswith("pg_catalog."):
        key = key[len("pg_catalog.") :]
    array = False
    if key.endswith("[]"):
        array, key = True, key[:-2].rstrip()
    elif key.startswith("_") and key[1:] in _BUILTIN:
        array, key = True, key[1:]
    key = _ALIASES.get(key, key)
    oids = _BUILTIN.get(key)
    if oids is None:
        return None
    return oids[1] if array else oids[0]


def type_oids(conn: Any, types: Sequence[Union[int, str]]) -> list[int]:
    """The OIDs of set_types(): ints as they are, names as above; an unknown name
    raises ProgrammingError."""
    if isinstance(types, (str, bytes)):
        raise ProgrammingError("set_types() expects a sequence of type names or OIDs, not a str")
    oids: list[int] = []
    cache = conn._type_oids
    for t in types:
        if isinstance(t, bool) or not isinstance(t, (int, str)):
            raise ProgrammingError(f"set_types() expects type names or OIDs, not {type(t).__name__}")
        if isinstance(t, int):
            if not 0 < t <= 0xFFFFFFFF:
                raise ProgrammingError(f"{t} is not a type OID")
            oids.append(t)
            continue
        oid = _builtin_oid(t)
        if oid is None:
            oid = cache.get(t)
        if oid is None:
            raise ProgrammingError(f"unknown type name {t!r} for a binary COPY")
        oids.append(oid)
    return oids


class BinaryCopy:
    """The binary side of one COPY: its declared types, and whether the file header
    went out with the first rows (the trailer is then due at the end)."""

    def __init__(self) -> None:
        self.oids: Optional[list[int]] = None
        self.started = False
        self.written = 0  # rows formatted so far, for the row numbers of errors
        self._pending: deque[Any] = deque()

    def set_types(self, conn: Any, types: Sequence[Union[int, str]]) -> None:
        self.oids = type_oids(conn, types)

    def format(self, conn: Any, adapters: Any, rows: Sequence[Sequence[Any]]) -> bytes:
        """COPY BINARY data for the rows (values through the connection's adapters), the
        header first the first time; a value that does not fit its column raises
        DataError or ProgrammingError naming its row and column."""
        self.check_writable()
        oids = self.oids
        assert oids is not None
        try:
            data = _copy_format_binary(rows, oids, conn._cnx, not self.started, adapters, self.written + 1)
        except _pg.Error:
            raise
        except Exception as e:
            if isinstance(e, ValueError):
                raise _pg.DataError(str(e)) from e
            raise ProgrammingError(f"a row could not be written: {type(e).__name__}: {e}") from e
        self.started = True
        self.written += len(rows)
        return data

    def end(self) -> bytes:
        """What ends the data: the trailer after rows, nothing when none were formatted
        (data given to write() brings its own)."""
        return TRAILER if self.started else b""

    def check_writable(self) -> None:
        if self.oids is None:
            raise ProgrammingError("set_types() is needed before writing rows to a binary COPY")

    def check_readable(self) -> None:
        if self.oids is None:
            raise ProgrammingError("set_types() is needed before reading rows from a binary COPY")

    def parse(self, conn: Any, data: bytes) -> list[Any]:
        """The rows of one CopyData message (the server sends a row per message; the
        header comes with the first, the trailer alone)."""
        assert self.oids is not None
        return _copy_parse_binary(data, self.oids, conn._cnx)

    def take(self) -> Optional[Any]:
        """A row parsed already and not yet given out, or None."""
        return self._pending.popleft() if self._pending else None

    def keep(self, rows: list[Any]) -> None:
        self._pending.extend(rows)
