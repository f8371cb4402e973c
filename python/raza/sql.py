"""SQL composition: statements built from fixed text, quoted names, literal
values and placeholders (SQL, Identifier, Literal, Placeholder, Composed),
and the quoting raza uses for the few statements it writes itself.

User values normally travel as bound parameters; composition is for what
cannot be bound (table and column names, parts of statements chosen at run
time). Names and literals are quoted by libpq on the connection they are
rendered for, in its client encoding and with its standard_conforming_strings.
"""

from __future__ import annotations

import datetime as _dt
import decimal
import ipaddress
import re
import string
import uuid
from collections.abc import Iterable, Iterator, Sequence
from typing import TYPE_CHECKING, Any, Optional, Union

import _pg
from _pg import ProgrammingError

if TYPE_CHECKING:
    from .connection import Connection
    from .cursor import Cursor

# What a composed object is rendered for: a raza connection or cursor, or a
# connection of the core.
Context = Union["Connection", "Cursor", _pg.Connection]



def _mixed_numbering(fields: str) -> ValueError:
    """The error str.format() raises for fields numbered both ways, in its own
    words: `fields` is the mix in the order met ("{0}{}" or "{}{0}")."""
    try:
        fields.format(0, 0)
    except ValueError as e:
        return e
    return ValueError("fields are numbered both automatically and by hand")

class Composable:
    """The base of the composition classes: renders as SQL text for a connection.

    `a + b` joins two composables into a Composed; `a * n` repeats one."""

    __slots__ = ("_obj",)

    def __init__(self, obj: Any) -> None:
        self._obj = obj

    def as_string(self, context: Optional[Context]) -> str:
        """The SQL text for the connection (or the cursor's connection) given."""
        return self._render(_Renderer(context, False))

    def as_bytes(self, context: Optional[Context]) -> bytes:
        """The SQL text as bytes in the client encoding of the connection (or the
        cursor's connection) given, as it goes to the server; UTF-8 for None."""
        r = _Renderer(context, False)
        text = self._render(r)
        from .info import py_codec

        name = "UTF8" if context is None else r._cnx().parameter("client_encoding")
        codec = py_codec(name or "UTF8")
        try:
            return text.encode(codec)
        except UnicodeEncodeError as e:
            raise _pg.DataError(f"the query cannot be written in the client encoding: {e}") from e
        except LookupError:  # an encoding without a Python codec: as the core sends str
            return text.encode()

    def _render(self, r: "_Renderer") -> str:
        raise NotImplementedError

    def __add__(self, other: "Composable") -> "Composed":
        if isinstance(other, Composed):
            return Composed([self, *other._obj])
        if isinstance(other, Composable):
            return Composed([self, other])
        return NotImplemented

    def __mul__(self, n: int) -> "Composed":
        return Composed([self] * n)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Composable) and type(self) is type(other) and self._obj == other._obj

    def __hash__(self) -> int:
        return hash((type(self), repr(self._obj)))

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self._obj!r})"


def _composable(obj: Any) -> Composable:
    return obj if isinstance(obj, Composable) else Literal(obj)


class Composed(Composable):
    """A sequence of composables rendered one after the other; items that are
    not composables are taken as Literal values."""

    __slots__ = ()
    _obj: list[Composable]

    def __init__(self, seq: Iterable[Any]) -> None:
        super().__init__([_composable(item) for item in seq])

    @property
    def seq(self) -> list[Composable]:
        return list(self._obj)

    def _render(self, r: "_Renderer") -> str:
        return "".join(part._render(r) for part in self._obj)

    def __iter__(self) -> Iterator[Composable]:
        return iter(self._obj)

    def __add__(self, other: Composable) -> "Composed":
        if isinstance(other, Composed):
            return Composed(self._obj + other._obj)
        if isinstance(other, Composable):
            return Composed([*self._obj, other])
        return NotImplemented

    def join(self, joiner: Union["SQL", str]) -> "Composed":
        """The items with `joiner` (an SQL, or a str taken as SQL) between them."""
        if isinstance(joiner, str):
            joiner = SQL(joiner)
        elif not isinstance(joiner, SQL):
            raise TypeError(f"Composed.join() expects a str or SQL, not {type(joiner).__name__}")
        return joiner.join(self._obj)


class SQL(Composable):
    """Fixed SQL text, rendered as it is (never quoted). format() fills its
    {} fields with composables; join() puts it between composables."""

    __slots__ = ()
    _obj: str

    def __init__(self, obj: str) -> None:
        if not isinstance(obj, str):
            raise TypeError(f"SQL() expects a str, not {type(obj).__name__}")
        super().__init__(obj)

    def _render(self, r: "_Renderer") -> str:
        return self._obj

    def format(self, *args: Any, **kwargs: Any) -> Composed:
        """The text with its fields replaced, as str.format() would: {} and {0}
        by position, {name} by keyword, {{ and }} for braces. Arguments that are
        not composables are taken as Literal values. Conversions (!r) and format
        widths and alignments (:>10) have no meaning here and raise ValueError."""
        parts: list[Composable] = []
        auto: Optional[int] = None  # the next automatic index; None until one is used
        manual = False
        formatter = string.Formatter()
        for text, field, format_spec, conversion in formatter.parse(self._obj):
            if text:
                parts.append(SQL(text))
            if field is None:
                continue
            if format_spec:
                raise ValueError(f"SQL.format() takes no width or alignment, found {format_spec!r}")
            if conversion:
                raise ValueError(f"no conversion allowed in SQL.format(), found {conversion!r}")
            if field == "" or field[0] in ".[":
                if manual:
                    raise _mixed_numbering("{0}{}")
                auto = 0 if auto is None else auto
                field, auto = f"{auto}{field}", auto + 1
            elif auto is not None:
                raise _mixed_numbering("{}{0}")
            else:
                manual = True
            value, _ = formatter.get_field(field, args, kwargs)
            parts.append(_composable(value))
        return Composed(parts)

    def join(self, seq: Iterable[Any]) -> Composed:
        """The items of `seq` (composables, or values taken as Literal) with this
        text between them."""
        parts: list[Composable] = []
        for item in seq:
            if parts:
                parts.append(self)
            parts.append(_composable(item))
        return Composed(parts)


class Identifier(Composable):
    """A name quoted as an identifier; several parts make a qualified name
    (Identifier("schema", "table") renders as "schema"."table")."""

    __slots__ = ()
    _obj: tuple[str, ...]

    def __init__(self, *strings: str) -> None:
        if not strings:
            raise TypeError("Identifier() expects at least one name")
        for s in strings:
            if not isinstance(s, str):
                raise TypeError(f"Identifier() expects str names, not {type(s).__name__}")
        super().__init__(strings)

    @property
    def strings(self) -> tuple[str, ...]:
        return self._obj

    def _render(self, r: "_Renderer") -> str:
        return r.escape(".".join(r.identifier(s) for s in self._obj))

    def __repr__(self) -> str:
        return f"Identifier({', '.join(map(repr, self._obj))})"


class Literal(Composable):
    """A Python value written into the SQL text as a constant, in the text form
    raza sends it as a parameter (the connection's adapters apply), with a cast
    to its type where the constant alone would not say it: '2024-01-31'::date.
    None renders as NULL."""

    __slots__ = ()

    @property
    def obj(self) -> Any:
        return self._obj

    def _render(self, r: "_Renderer") -> str:
        return r.escape(r.literal(self._obj))


class Placeholder(Composable):
    """A parameter placeholder: %s, or %(name)s with a name."""

    __slots__ = ()
    _obj: Optional[str]

    def __init__(self, name: Optional[str] = None) -> None:
        if name is not None:
            if not isinstance(name, str):
                raise TypeError(f"Placeholder() expects a str name, not {type(name).__name__}")
            if ")" in name or "\0" in name:
                raise ValueError(f"invalid placeholder name {name!r}")
        super().__init__(name)

    @property
    def name(self) -> Optional[str]:
        return self._obj

    def _render(self, r: "_Renderer") -> str:
        return "%s" if self._obj is None else f"%({self._obj})s"

    def __repr__(self) -> str:
        return "Placeholder()" if self._obj is None else f"Placeholder({self._obj!r})"


# -------------------------------------------------------------- rendering

# The integers the dumpers send as int4 and as int8 (wider ones as numeric).
_INT4 = range(-(2**31), 2**31)
_INT8 = range(-(2**63), 2**63)


class _Renderer:
    """The connection a composable is rendered for, its adapters, and whether
    the text then goes through the placeholder translation (% in quoted parts
    doubled, so that a literal's % sign stays itself)."""

    __slots__ = ("_context", "_pgconn", "_adapters", "_percent")

    def __init__(self, context: Any, percent: bool) -> None:
        self._context = context
        self._pgconn: Any = None
        self._adapters: Optional[dict[type, Any]] = None
        self._percent = percent

    def _cnx(self) -> Any:
        if self._pgconn is None:
            self._pgconn, self._adapters = _connection_of(self._context)
        return self._pgconn

    def escape(self, text: str) -> str:
        return text.replace("%", "%%") if self._percent else text

    def identifier(self, name: str) -> str:
        try:
            return str(self._cnx().escape_identifier(name))
        except ValueError as e:  # a NUL, a character the client encoding lacks
            raise ProgrammingError(f"invalid identifier {name!r}: {e}") from e

    def literal(self, value: Any) -> str:
        cnx = self._cnx()
        if value is None:
            return "NULL"
        adapter = _find_adapter(self._adapters, value)
        if adapter is not None:
            value = adapter(value)
            if value is None:
                return "NULL"
        kind = _kind(value)
        text = _dump_text(value, self._adapters if isinstance(value, list) else None)
        if text is None:
            return "NULL"
        if kind is _BARE:
            return f" {text}" if text.startswith("-") else text
        if kind is _BOOL:
            return "true" if text == "t" else "false"
        try:
            quoted = str(cnx.escape_literal(text))
        except ValueError as e:  # a character the client encoding lacks
            raise _pg.DataError(f"a literal could not be written: {e}") from e
        if isinstance(value, list) and _any_adapted(value, self._adapters):
            return quoted  # adapted elements: their types are not known here
        return f"{quoted}::{kind}" if kind else quoted


def _connection_of(context: Any) -> tuple[Any, Optional[dict[type, Any]]]:
    """The core connection to quote with, and the adapters that apply."""
    from . import adapt
    from ._conn_base import BaseConnection
    from ._cursor_base import BaseCursor

    if isinstance(context, BaseCursor):
        context = context._conn
    if isinstance(context, BaseConnection):
        adapters = {**adapt.global_map.adapters, **context.adapters.adapters}
        return context.pgconn, adapters or None
    if isinstance(context, _pg.Connection):
        return context, adapt.global_map.adapters or None
    raise TypeError(
        f"as_string() and as_bytes() expect a raza connection or cursor, not {type(context).__name__}"
    )


def _find_adapter(adapters: Optional[dict[type, Any]], value: Any) -> Any:
    """The adapter for the value's type or its nearest base, as the dumpers look it up."""
    if adapters:
        for cls in type(value).__mro__:
            if cls in adapters:
                return adapters[cls]
    return None


def _any_adapted(items: Sequence[Any], adapters: Optional[dict[type, Any]]) -> bool:
    """Whether an adapter applies to an element of a (nested) list."""
    if not adapters:
        return False
    for item in items:
        if item is not None and _find_adapter(adapters, item) is not None:
            return True
        if isinstance(item, list) and _any_adapted(item, adapters):
            return True
    return False


def _dump_text(value: Any, adapters: Optional[dict[type, Any]]) -> Optional[str]:
    """The value's text as raza sends it (None for NULL): the core's dumpers
    write it as a COPY field, which is read back here."""
    try:
        line = _pg.copy_format_rows([(value,)], adapters)
    except ValueError as e:
        raise _pg.DataError(f"a literal could not be written: {e}") from e
    field = line[:-1].decode("utf-8")
    if field == "\\N":
        return None
    # The COPY writer puts a backslash before a tab, a newline and a backslash
    # (kept as they are) and writes a carriage return as \r.
    return _COPY_ESCAPE.sub(_copy_unescape, field) if "\\" in field else field


_COPY_ESCAPE = re.compile(r"\\(.)", re.S)


def _copy_unescape(m: "re.Match[str]") -> str:
    c = m.group(1)
    return "\r" if c == "r" else c


_BARE = "bare"  # numbers written as they are
_BOOL = "bool"


def _kind(value: Any) -> str:
    """How a literal of this value is written: bare, as a boolean, or quoted
    with the cast named (empty: no cast, as for text)."""
    if isinstance(value, bool):
        return _BOOL
    if isinstance(value, int):
        return _BARE
    if isinstance(value, float):
        return "float8"
    if isinstance(value, str):
        return ""
    if isinstance(value, list):
        element = _element_type(value, None)
        return f"{element}[]" if element else ""
    if isinstance(value, dict) or getattr(value, "__raza_json__", False):
        return "jsonb"
    if isinstance(value, _dt.datetime):
        return "timestamptz" if value.utcoffset() is not None else "timestamp"
    if isinstance(value, _dt.date):
        return "date"
    if isinstance(value, _dt.time):
        return "timetz" if value.utcoffset() is not None else "time"
    if isinstance(value, _dt.timedelta):
        return "interval"
    if isinstance(value, decimal.Decimal):
        return _BARE if value.is_finite() else "numeric"
    if isinstance(value, uuid.UUID):
        return "uuid"
    if isinstance(value, (ipaddress.IPv4Address, ipaddress.IPv6Address)):
        return "inet"  # interfaces are addresses too
    if isinstance(value, (ipaddress.IPv4Network, ipaddress.IPv6Network)):
        return "cidr"
    if hasattr(type(value), "__index__"):
        return _BARE
    if isinstance(value, (bytes, bytearray, memoryview)):
        return "bytea"
    return ""


def _scalar_type(value: Any) -> str:
    """The type name of an array element, as the dumpers choose it."""
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, int) or hasattr(type(value), "__index__"):
        n = int(value)
        return "int4" if n in _INT4 else "int8" if n in _INT8 else "numeric"
    if isinstance(value, str):
        return "text"
    kind = _kind(value)
    return "numeric" if kind is _BARE else kind or "text"


def _element_type(items: Sequence[Any], found: Optional[str]) -> Optional[str]:
    """The element type of a (nested) list: that of its first non-None element,
    widened from int4 to int8 to numeric so that every integer fits."""
    widening = {"int4": 0, "int8": 1, "numeric": 2}
    for item in items:
        if item is None:
            continue
        kind = _element_type(item, found) if isinstance(item, list) else _scalar_type(item)
        if kind is None:
            continue
        if found is None:
            found = kind
        elif found in widening and kind in widening and widening[kind] > widening[found]:
            found = kind
    return found


def as_query(query: Any, context: Any, params: object = None) -> Any:
    """The statement text of a query given as a composable, for the connection it
    runs on; a str or bytes query as it is. With parameters the text goes through
    the placeholder translation, so the % signs of quoted parts are doubled."""
    if isinstance(query, Composable):
        return query._render(_Renderer(context, params is not None))
    return query


# ----------------------------------------------- quoting without a connection
# The statements raza writes itself (COPY of a named table, savepoints, cursor
# names) quote str values character by character; that is safe in every
# client encoding, since the text is encoded after it is quoted.


def quote_ident(name: str) -> str:
    """One identifier in double quotes, inner double quotes doubled."""
    if not isinstance(name, str):
        raise ProgrammingError(f"an identifier must be a str, not {type(name).__name__}")
    if not name or "\0" in name:
        raise ProgrammingError(f"invalid identifier {name!r}")
    return '"' + name.replace('"', '""') + '"'


def quote_dotted(name: str) -> str:
    """A possibly qualified name: 'schema.table' is split on its dots and each part quoted.

    A name that itself holds a dot cannot be given in this form; pass a
    sequence of parts (('my.schema', 'table')) instead.
    """
    if isinstance(name, str):
        return ".".join(quote_ident(part) for part in name.split("."))
    if isinstance(name, Iterable):
        return ".".join(quote_ident(part) for part in name)
    raise ProgrammingError(f"a name must be a str or a sequence of str, not {type(name).__name__}")


def quote_literal(value: str) -> str:
    """A string constant in the E'' form, valid whatever standard_conforming_strings says."""
    if "\0" in value:
        raise ProgrammingError("a string constant cannot hold NUL")
    return "E'" + value.replace("\\", "\\\\").replace("'", "''") + "'"
