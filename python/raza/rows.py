"""Row factories: how a cursor shapes the tuples that the core hands it.

A row factory is called with the cursor once per result and returns a
callable that turns one tuple of values into a row; any callable with that
shape works, as in psycopg 3. `tuple_row` is recognised by the cursor and
costs nothing: the core's tuples are returned as they are.
"""

from __future__ import annotations

import functools
from collections import namedtuple
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, NamedTuple, Protocol

if TYPE_CHECKING:
    from ._cursor_base import BaseCursor as Cursor

Row = Any
RowMaker = Callable[[Sequence[Any]], Any]


class RowFactory(Protocol):
    def __call__(self, cursor: "Cursor", /) -> RowMaker: ...


def _names(cursor: "Cursor") -> list[str]:
    desc = cursor.description
    return [col[0] for col in desc] if desc else []


def tuple_row(cursor: "Cursor") -> RowMaker:
    """Rows as tuples (the default)."""
    return tuple


def dict_row(cursor: "Cursor") -> RowMaker:
    """Rows as dicts keyed by column name (a later column of the same name wins)."""
    names = _names(cursor)

    def make(values: Sequence[Any]) -> dict[str, Any]:
        return dict(zip(names, values))

    return make


@functools.lru_cache(maxsize=256)
def _row_class(names: tuple[str, ...]) -> type[NamedTuple]:
    # rename=True turns names that are not identifiers (or repeat) into _0, _1 ...
    return namedtuple("Row", names, rename=True)  # type: ignore[return-value]


def namedtuple_row(cursor: "Cursor") -> RowMaker:
    """Rows as named tuples whose fields are the column names."""
    cls = _row_class(tuple(_names(cursor)))
    return cls._make


def args_row(func: Callable[..., Any]) -> RowFactory:
    """Rows made by calling `func(*values)`."""

    def factory(cursor: "Cursor") -> RowMaker:
        def make(values: Sequence[Any]) -> Any:
            return func(*values)

        return make

    return factory


def kwargs_row(func: Callable[..., Any]) -> RowFactory:
    """Rows made by calling `func(**{name: value})`."""

    def factory(cursor: "Cursor") -> RowMaker:
        names = _names(cursor)

        def make(values: Sequence[Any]) -> Any:
            return func(**dict(zip(names, values)))

        return make

    return factory
