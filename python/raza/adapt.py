"""The registry of user adapters (Python type -> callable) and loaders (type -> callable).

The core dumps and loads the built-in types itself; what is registered here
is handed to it as two dicts per statement: `adapters` to typed_execute()
and `loaders` (keyed by OID) to TypedResult.fetch(). The global registry is
copied into nothing: each connection keeps its own registrations and merges
them over the global ones (the connection's win) when either changes.
Loaders registered by type name are resolved to OIDs through pg_type once
per connection.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any, Optional

from _pg import ProgrammingError

if TYPE_CHECKING:
    from ._conn_base import BaseConnection

Adapter = Callable[[Any], Any]
Loader = Callable[[str], Any]

# Bumped by every registration anywhere: a connection whose merged dicts were
# built under an older generation builds them again before its next statement.
_generation = [0]


class AdaptersMap:
    """Adapters by Python type and loaders by OID or type name."""

    __slots__ = ("adapters", "loaders")

    def __init__(self) -> None:
        self.adapters: dict[type, Adapter] = {}
        self.loaders: dict[int | str, Loader] = {}

    def register_adapter(self, cls: type, func: Optional[Adapter]) -> None:
        """Values of type `cls` (and its subclasses) are passed through `func` before
        they are sent; `func` returns a value of a type the core can send. None removes."""
        if not isinstance(cls, type):
            raise TypeError(f"register_adapter() expects a type, not {type(cls).__name__}")
        if func is None:
            self.adapters.pop(cls, None)
        elif not callable(func):
            raise TypeError("register_adapter() expects a callable or None")
        else:
            self.adapters[cls] = func
        _generation[0] += 1

    def register_loader(self, key: int | str, func: Optional[Loader]) -> None:
        """Values of the type `key` (an OID or a type name such as 'int4', 'public.mytype',
        'integer[]') are loaded by `func(text)`. Arrays of that type load element by
        element through it unless the array type has a loader of its own. None removes."""
        if isinstance(key, bool) or not isinstance(key, (int, str)):
            raise TypeError("register_loader() expects a type name or an OID")
        if isinstance(key, int) and not 0 < key < 2**32:
            raise ValueError(f"invalid type OID {key}")
        if func is None:
            self.loaders.pop(key, None)
        elif not callable(func):
            raise TypeError("register_loader() expects a callable or None")
        else:
            self.loaders[key] = func
        _generation[0] += 1


global_map = AdaptersMap()


def register_adapter(cls: type, func: Optional[Adapter]) -> None:
    """Registers an adapter for every connection (a connection's own registration wins)."""
    global_map.register_adapter(cls, func)


def register_loader(key: int | str, func: Optional[Loader]) -> None:
    """Registers a loader for every connection (a connection's own registration wins)."""
    global_map.register_loader(key, func)


def resolve(conn: Any, names: set[str], strict: bool = True, lookup: bool = True) -> dict[str, int]:
    """OIDs of type names, through the connection (cached there). An unknown name
    raises ProgrammingError, or is left out when not `strict`; without `lookup`,
    only the names cached already are answered."""
    cache = conn._type_oids
    if lookup:
        for name in names - cache.keys():
            # to_regtype() answers NULL for an unknown name instead of failing,
            # so a lookup inside the user's transaction cannot abort it.
            cache[name] = conn._internal_query("select to_regtype($1)::oid", [name])
    found = {name: cache[name] for name in names if name in cache}
    unknown = [name for name, oid in found.items() if oid is None]
    if unknown and strict:
        raise ProgrammingError(f"unknown type name {unknown[0]!r}")
    return {name: oid for name, oid in found.items() if oid is not None}


def merged(
    conn: "BaseConnection", lookup: bool = True
) -> tuple[Optional[dict[type, Adapter]], Optional[dict[int, Loader]], bool]:
    """The adapters and loaders dicts for the connection's statements (None when empty),
    and whether every loader's type name was looked up (names not cached yet are
    left out without `lookup`)."""
    local = conn.adapters
    adapters = {**global_map.adapters, **local.adapters}
    # A global loader may name a type that this database does not have (an
    # extension's type): it is left out here. A connection's own names were
    # checked when they were registered.
    named = {k for m in (global_map, local) for k in m.loaders if isinstance(k, str)}
    oids = resolve(conn, named, strict=False, lookup=lookup) if named else {}
    loaders: dict[int, Loader] = {}
    for m in (global_map, local):
        for key, func in m.loaders.items():
            if isinstance(key, int):
                loaders[key] = func
            elif key in oids:
                loaders[oids[key]] = func
    return adapters or None, loaders or None, lookup or named <= conn._type_oids.keys()
