"""Translation of the pyformat placeholders (%s, %(name)s, %%) into $n.

A statement text is scanned once (the translation is cached by text); the
values stay apart from the SQL and travel as bound parameters. A tuple value
expands into a parenthesised list of placeholders, `x in %s` with (1, 2, 3)
becoming `x in ($1,$2,$3)`, which serves IN lists and row constructors alike
(nested tuples nest). An empty tuple cannot be written that way and raises.
"""

from __future__ import annotations

import functools
import re
from collections.abc import Iterable, Mapping, Sequence
from operator import itemgetter
from typing import Any, Callable, NamedTuple, Optional, Union

from _pg import ProgrammingError

Query = Union[str, bytes]
Params = Union[Sequence[Any], Mapping[str, Any]]

_PATTERN_STR = re.compile(r"%(?:\(([^)]*)\))?(.?)", re.S)
_PATTERN_BYTES = re.compile(rb"%(?:\(([^)]*)\))?(.?)", re.S)


class Translation(NamedTuple):
    sql: Query  # the text with $1..$n
    parts: tuple[Any, ...]  # literal texts with the keys (int index or str name) between them
    nparams: int  # number of distinct parameters
    names: Optional[tuple[str, ...]]  # the names in $n order, None for positional
    getter: Optional[Callable[[Any], Any]]  # picks the named values out of a mapping


@functools.lru_cache(maxsize=1024)
def translate(query: Query) -> Translation:
    is_bytes = isinstance(query, bytes)
    _check_nul(query)
    pattern = _PATTERN_BYTES if is_bytes else _PATTERN_STR
    empty: Any = b"" if is_bytes else ""
    parts: list[Any] = []
    chunk: list[Any] = []
    positional = 0
    names: dict[str, int] = {}
    pos = 0
    q: Any = query
    for m in pattern.finditer(q):
        chunk.append(query[pos : m.start()])
        pos = m.end()
        name: Any = m.group(1)
        kind: Any = m.group(2)
        if kind in ("%", b"%") and name is None:
            chunk.append(kind)
            continue
        if kind not in ("s", b"s"):
            found: Any = m.group(0)
            text = found.decode("utf-8", "replace") if is_bytes else found
            raise ProgrammingError(
                f"only '%s', '%(name)s' and '%%' are allowed in the query, found {text!r}"
            )
        parts.append(empty.join(chunk))
        chunk = []
        if name is None:
            if names:
                raise ProgrammingError("the query mixes '%s' and '%(name)s' placeholders")
            parts.append(positional)
            positional += 1
        else:
            if positional:
                raise ProgrammingError("the query mixes '%s' and '%(name)s' placeholders")
            key = name.decode() if is_bytes else name
            names.setdefault(key, len(names))
            parts.append(key)
    chunk.append(query[pos:])
    parts.append(empty.join(chunk))
    order: Optional[tuple[str, ...]] = tuple(names) if names else None
    getter: Optional[Callable[[Any], Any]] = None
    if order is not None:
        first, *rest = order
        getter = itemgetter(first, *rest) if rest else _single(first)
    numbers = {key: n for n, key in enumerate(order or (), 1)}
    sql = _join(parts, is_bytes, lambda key: numbers[key] if isinstance(key, str) else key + 1)
    return Translation(sql, tuple(parts), len(order) if order else positional, order, getter)


def _check_nul(query: Query) -> None:
    if (b"\0" if isinstance(query, bytes) else "\0") in query:  # type: ignore[operator]
        raise ProgrammingError("the query contains a NUL character")


def _single(name: str) -> Callable[[Any], tuple[Any]]:
    def get(mapping: Any) -> tuple[Any]:
        return (mapping[name],)

    return get


def _join(parts: Sequence[Any], is_bytes: bool, number: Callable[[Any], Any]) -> Query:
    out = [parts[0]]
    for i in range(1, len(parts), 2):
        out.append(f"${number(parts[i])}")
        out.append(parts[i + 1])
    if is_bytes:
        return b"".join(p if isinstance(p, bytes) else p.encode() for p in out)
    return "".join(out)


def convert(query: Query, params: Optional[Params]) -> tuple[Query, Optional[Sequence[Any]]]:
    """The SQL to send and its parameter list; ProgrammingError before anything is sent.

    Without parameters (None) the text is sent as it is, % signs included."""
    if params is None:
        if not isinstance(query, (str, bytes)):
            raise ProgrammingError(f"the query must be a str or bytes, not {type(query).__name__}")
        _check_nul(query)
        return query, None
    tr, args = _values(query, params)
    # A membership test over map() runs in C: no Python code per value.
    if tuple in map(type, args):
        return _expand(tr, args, isinstance(query, bytes))
    return tr.sql, args


def inline(query: Query, params: Params, literal: Callable[[Any], str], encoding: str = "utf-8") -> Query:
    """The text with every placeholder replaced by `literal(value)` (a tuple by a
    parenthesised list, as execute() expands it), for the statements that take no
    bound parameters (COPY); the same ProgrammingErrors as convert(). The literals
    of a bytes query are encoded in `encoding`, the client encoding."""
    tr, args = _values(query, params)
    is_bytes = isinstance(query, bytes)

    def place(value: Any) -> str:
        if type(value) is tuple:
            if not value:
                raise ProgrammingError("an empty tuple cannot be passed as a parameter")
            return "(" + ",".join(place(v) for v in value) + ")"
        return literal(value)

    texts: dict[int, str] = {}

    def number(key: Any) -> str:
        index = tr.names.index(key) if tr.names else key
        if index not in texts:
            texts[index] = place(args[index])
        return texts[index]

    out: list[Any] = [tr.parts[0]]
    for i in range(1, len(tr.parts), 2):
        text = number(tr.parts[i])
        out.append(text.encode(encoding) if is_bytes else text)
        out.append(tr.parts[i + 1])
    empty: Any = b"" if is_bytes else ""
    return empty.join(out)  # type: ignore[no-any-return]


def _values(query: Query, params: Params) -> tuple[Translation, Sequence[Any]]:
    """The query's translation and its values in placeholder order, checked."""
    try:
        tr = translate(query)
    except TypeError:
        raise ProgrammingError(
            f"the query must be a str or bytes, not {type(query).__name__}"
        ) from None
    if tr.getter is None:
        # A text without placeholders takes an empty mapping as well as an
        # empty sequence (tools that always pass named parameters send {}).
        if tr.nparams == 0 and isinstance(params, Mapping):
            params = ()
        if not isinstance(params, Sequence) or isinstance(params, (str, bytes, bytearray)):
            raise ProgrammingError(
                f"the parameters of a query with %s must be a sequence, not {type(params).__name__}"
            )
        if len(params) != tr.nparams:
            raise _wrong_count(tr, len(params))
        args: Sequence[Any] = params
    else:
        if not isinstance(params, Mapping):
            raise ProgrammingError(
                f"the parameters of a query with %(name)s must be a mapping, not {type(params).__name__}"
            )
        try:
            args = tr.getter(params)
        except KeyError as e:
            raise _missing(e) from None
    return tr, args


def convert_many(query: Query, params_seq: Iterable[Params]) -> tuple[Query, Sequence[Any]]:
    """The SQL and the parameter sets of executemany(), every set checked before
    anything is sent; ProgrammingError otherwise."""
    tr = translate(query) if isinstance(query, (str, bytes)) else None
    if tr is None:
        raise ProgrammingError(f"the query must be a str or bytes, not {type(query).__name__}")
    if isinstance(params_seq, (list, tuple)):
        seq: Any = params_seq
    else:
        try:
            it = iter(params_seq)
        except TypeError:
            raise ProgrammingError(
                f"executemany() expects an iterable of parameter sets, not {type(params_seq).__name__}"
            ) from None
        # Every set is taken before anything is sent: a generator that fails
        # halfway leaves nothing done.
        seq = list(it)
    # The checks map C callables over the sets: no Python code per set.
    if tr.getter is not None:
        try:
            seq = list(map(tr.getter, seq))
        except KeyError as e:
            raise _missing(e) from None
        except TypeError:
            raise ProgrammingError("the parameter sets of a query with %(name)s must be mappings") from None
    else:
        if tr.nparams == 0:
            # As in convert(): no placeholders, so a mapping stands for no values.
            seq = [() if isinstance(p, Mapping) else p for p in seq]
        try:
            lengths = set(map(len, seq))
        except TypeError:
            raise ProgrammingError("the parameter sets of a query with %s must be sequences") from None
        if lengths - {tr.nparams}:
            raise _wrong_count(tr, min(lengths - {tr.nparams}))
    return tr.sql, seq


def _wrong_count(tr: Translation, count: int) -> ProgrammingError:
    return ProgrammingError(f"the query has {tr.nparams} placeholders but {count} parameters were passed")


def _missing(e: KeyError) -> ProgrammingError:
    return ProgrammingError(f"the query parameter {e.args[0]!r} is missing")


def _expand(tr: Translation, args: Sequence[Any], is_bytes: bool) -> tuple[Query, list[Any]]:
    """Tuples become ($k,$k+1,...) and their items separate parameters."""
    flat: list[Any] = []
    texts: dict[int, str] = {}

    def place(value: Any) -> str:
        if type(value) is tuple:
            if not value:
                raise ProgrammingError("an empty tuple cannot be passed as a parameter")
            return "(" + ",".join(place(v) for v in value) + ")"
        flat.append(value)
        return f"${len(flat)}"

    def number(key: Any) -> str:
        index = tr.names.index(key) if tr.names else key
        if index not in texts:  # a name used twice shares its placeholders
            texts[index] = place(args[index])
        return texts[index]

    out: list[Any] = [tr.parts[0]]
    for i in range(1, len(tr.parts), 2):
        text = number(tr.parts[i])
        out.append(text.encode() if is_bytes else text)
        out.append(tr.parts[i + 1])
    empty: Any = b"" if is_bytes else ""
    return empty.join(out), flat
