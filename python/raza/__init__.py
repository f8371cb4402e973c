"""raza: the DB-API 2.0 (PEP 249) interface of Kestrune, the way psycopg users expect.

A thin layer over the compiled core `_pg`: parameters are dumped, rows loaded
and COPY rows formatted in C++; this package holds what happens once per
statement (placeholders, transactions, cursors) and the registries.
"""

from __future__ import annotations

import datetime as _dt
import time as _time
from typing import TYPE_CHECKING, Any, Optional

import _pg
from _pg import (
    DatabaseError,
    DataError,
    Error,
    IntegrityError,
    InterfaceError,
    InternalError,
    NotSupportedError,
    OperationalError,
    ProgrammingError,
    Warning,
)

from . import errors, rows, sql
from .adapt import register_adapter, register_loader
from ._conn_base import IsolationLevel
from ._prepare import PreparedStatementWarning
from .connection import Connection, connect
from .copy import Copy
from .cursor import Column, Cursor, ServerCursor
from .info import ConnectionInfo, TransactionStatus
from .notify import Diagnostic, Notify
from .transaction import Rollback, Transaction

if TYPE_CHECKING:
    from .connection_async import AsyncConnection
    from .cursor_async import AsyncCursor, AsyncServerCursor
    from .transaction_async import AsyncTransaction

# The asyncio classes are imported on first use: importing asyncio (and ssl
# with it) would double the import time of a program that never uses them.
_ASYNC = {
    "AsyncConnection": "connection_async",
    "AsyncCursor": "cursor_async",
    "AsyncServerCursor": "cursor_async",
    "AsyncTransaction": "transaction_async",
}


def __getattr__(name: str) -> Any:
    module = _ASYNC.get(name)
    if module is None:
        raise AttributeError(f"module 'raza' has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(f".{module}", __name__), name)
    globals()[name] = value
    return value

apilevel = "2.0"
threadsafety = 2
paramstyle = "pyformat"

# The cursor type of the core, for code that drives it directly.
Source = _pg.Source


class DBAPITypeObject:
    """Compares equal to the type_code (the OID) of every type of its group."""

    def __init__(self, name: str, oids: frozenset[int]) -> None:
        self.name = name
        self.values = oids

    def __eq__(self, other: object) -> bool:
        if isinstance(other, DBAPITypeObject):
            return self.values == other.values
        return other in self.values

    def __hash__(self) -> int:
        return hash(self.values)

    def __repr__(self) -> str:
        return f"<raza.{self.name}>"


# The OIDs of the server's built-in types, fixed since ever.
STRING = DBAPITypeObject("STRING", frozenset({18, 19, 25, 705, 1042, 1043}))
BINARY = DBAPITypeObject("BINARY", frozenset({17}))
NUMBER = DBAPITypeObject("NUMBER", frozenset({20, 21, 23, 26, 700, 701, 790, 1700}))
DATETIME = DBAPITypeObject("DATETIME", frozenset({1082, 1083, 1114, 1184, 1186, 1266}))
ROWID = DBAPITypeObject("ROWID", frozenset({26}))

Date = _dt.date
Time = _dt.time
Timestamp = _dt.datetime
Binary = bytes


def DateFromTicks(ticks: float) -> _dt.date:
    return Date(*_time.localtime(ticks)[:3])


def TimeFromTicks(ticks: float) -> _dt.time:
    return Time(*_time.localtime(ticks)[3:6])


def TimestampFromTicks(ticks: float) -> _dt.datetime:
    return Timestamp(*_time.localtime(ticks)[:6])


class Json:
    """Wraps a Python object to be sent as jsonb (json.dumps, or the `dumps` given)."""

    __raza_json__ = True
    __slots__ = ("obj", "dumps")

    def __init__(self, obj: Any, dumps: Optional[Any] = None) -> None:
        self.obj = obj
        if dumps is not None:
            self.dumps = dumps

    def __repr__(self) -> str:
        return f"Json({self.obj!r})"


__all__ = [
    "AsyncConnection", "AsyncCursor", "AsyncServerCursor", "AsyncTransaction",
    "BINARY", "Binary", "Column", "Connection", "ConnectionInfo", "Copy", "Cursor", "DATETIME",
    "DataError", "DatabaseError", "Date", "DateFromTicks", "Diagnostic", "Error", "IntegrityError",
    "InterfaceError", "InternalError", "IsolationLevel", "Json", "NUMBER", "NotSupportedError",
    "Notify", "OperationalError", "PreparedStatementWarning", "ProgrammingError", "ROWID", "Rollback",
    "STRING", "ServerCursor",
    "Source", "Time", "TimeFromTicks", "Timestamp", "TimestampFromTicks", "Transaction",
    "TransactionStatus", "Warning", "apilevel",
    "connect", "paramstyle", "register_adapter", "register_loader", "rows", "threadsafety",
]
