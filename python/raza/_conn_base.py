"""What the sync and asyncio connections share: the connection's state and its
checks, the settings and the BEGIN they make, adaptation, and the handling of
errors. Nothing here waits on the server; the subclasses add the waiting
(raza.Connection blocking, raza.AsyncConnection through the event loop).
"""

from __future__ import annotations

import collections
import enum
import functools
import re
import socket
import threading
import weakref
from collections.abc import Generator, Sequence
from typing import Any, Optional, Union

import _pg
from _pg import InterfaceError, OperationalError, ProgrammingError

from . import adapt
from ._errclass import refine
from ._prepare import CHANGED, RETRY, Named, Statements, changed_error
from .info import ConnectionInfo
from .notify import Notify, NoticeHandler, NotifyHandler, logger, notice_receiver
from .rows import RowFactory, tuple_row

TRANS_IDLE = _pg.TRANS_IDLE

def _owned(lock: Any) -> bool:
    """Whether the calling thread holds the connection's lock (an RLock): then a
    finalizer runs in the middle of one of its operations."""
    return bool(lock._is_owned())


# String constants, quoted identifiers, dollar-quoted bodies and comments:
# a semicolon inside them does not end a statement.
_QUOTED = r"""[eE]'(?:[^'\\]|\\.|'')*'|'(?:[^']|'')*'|"(?:[^"]|"")*"|\$(\w*)\$.*?\$\1\$|--[^\n]*|/\*.*?\*/"""
_QUOTED_STR = re.compile(_QUOTED, re.S)
_QUOTED_BYTES = re.compile(_QUOTED.encode(), re.S)


@functools.lru_cache(maxsize=256)
def _several(sql: Any) -> bool:
    """Whether a text without parameters holds more than one statement.

    Those go through the simple protocol, which runs them all (the extended
    protocol refuses them); single statements keep the extended protocol and
    its error diagnostics."""
    if isinstance(sql, bytes):
        bare: Any = _QUOTED_BYTES.sub(b" ", sql)
        return b";" in bare.strip().rstrip(b";")
    bare = _QUOTED_STR.sub(" ", sql)
    return ";" in bare.strip().rstrip(";")


def _value_error(e: Exception) -> _pg.Error:
    """The DB-API error for a parameter that could not be sent: a value the server
    cannot take (ValueError, e.g. a NUL in a string) is a DataError; an adapter
    or a value's own method that raised, a ProgrammingError. The original
    exception is the new one's cause."""
    if isinstance(e, ValueError):
        return _pg.DataError(str(e))
    return ProgrammingError(f"a parameter could not be sent: {type(e).__name__}: {e}")


class IsolationLevel(enum.IntEnum):
    """The transaction isolation levels, as in psycopg 3."""

    READ_UNCOMMITTED = 1
    READ_COMMITTED = 2
    REPEATABLE_READ = 3
    SERIALIZABLE = 4



class BaseConnection:
    """A connection to a PostgreSQL server (use raza.connect() to make one)."""

    # The exception classes as attributes, the DB-API's optional extension.
    Error = _pg.Error
    Warning = _pg.Warning
    InterfaceError = _pg.InterfaceError
    DatabaseError = _pg.DatabaseError
    InternalError = _pg.InternalError
    OperationalError = _pg.OperationalError
    ProgrammingError = _pg.ProgrammingError
    IntegrityError = _pg.IntegrityError
    DataError = _pg.DataError
    NotSupportedError = _pg.NotSupportedError

    def __init__(
        self,
        pgconn: Any,
        *,
        autocommit: bool = False,
        row_factory: Optional[RowFactory] = None,
    ) -> None:
        self._cnx = pgconn
        _pg.use_binary_params(pgconn, True)
        self._lock = threading.RLock()
        self._closed = False
        self._broken = False
        self._autocommit = bool(autocommit)
        self._isolation_level: Optional[IsolationLevel] = None
        self._read_only: Optional[bool] = None
        self._begin = "BEGIN"
        self.row_factory: RowFactory = row_factory or tuple_row
        self.adapters = adapt.AdaptersMap()
        self._adapters: Optional[dict[type, Any]] = None
        self._loaders: Optional[dict[int, Any]] = None
        self._adapt_gen = -1
        self._type_oids: dict[str, Optional[int]] = {}
        self._tx_depth = 0  # nesting of transaction() blocks
        self._tx_gen = 0  # counts the ends of transactions (named cursors use it)
        # WITH HOLD cursors open on the server: those of live cursor objects, and
        # the names of those whose objects went before their CLOSE could be sent.
        self._held: weakref.WeakSet[Any] = weakref.WeakSet()  # of the named cursors
        self._dropped: list[str] = []
        self._conninfo = ""  # as given to connect(), for info.dsn
        self._backend_pid = 0
        # Handlers as tuples, replaced whole, so that the notice receiver reads
        # them without the lock (a notice may come during any core call).
        self._notice_handlers: tuple[NoticeHandler, ...] = ()
        self._notify_handlers: tuple[NotifyHandler, ...] = ()
        # Notifications taken from libpq and not yet handed out by notifies(),
        # those not yet handed to the handlers, and the sockets that wake the
        # notifies() generators waiting in other threads.
        self._notifies: collections.deque[Notify] = collections.deque()
        self._to_dispatch: list[Notify] = []
        self._waiters: set[socket.socket] = set()
        self._listening = False  # handlers or waiters: take notifications after each statement
        # Once notifies() has been used, the notifications that the handlers take
        # are kept for it too; before, they would pile up for nobody.
        self._backlog = False
        self._dispatching = False
        self._streaming = False  # a cursor's stream() runs: nothing else may
        self._stmts = Statements()
        pgconn.set_notice_receiver(notice_receiver(self))

    # ------------------------------------------------------------ state

    @property
    def closed(self) -> bool:
        """True once the connection is closed, by close() or because it was lost."""
        return self._closed

    @property
    def broken(self) -> bool:
        """True when the connection was lost rather than closed."""
        return self._broken

    @property
    def pgconn(self) -> Any:
        """The core's connection object underneath (a pg.Connection)."""
        return self._live()

    @property
    def server_version(self) -> int:
        return int(self._live().server_version)

    @property
    def info(self) -> ConnectionInfo:
        """The connection's attributes as psycopg has them: backend_pid, server_version,
        parameter_status(), transaction_status, encoding, dbname, user, host, port, dsn."""
        return ConnectionInfo(self)

    @property
    def transaction_status(self) -> int:
        """One of the core's TRANS_ constants (libpq's transaction status);
        info.transaction_status gives it as an enum."""
        with self._lock:
            return self._status()

    def _status(self) -> int:
        """libpq's transaction status; the callers that decide on it hold the lock.

        Every operation leaves the connection settled before it lets the lock
        go (a COPY reads the server's last messages as it ends), so the status
        read here is never a leftover of another thread's operation."""
        return int(self._live().transaction())

    def _check_open(self) -> None:
        if self._closed:
            raise InterfaceError("the connection is closed")

    def _live(self) -> Any:
        self._check_open()
        return self._cnx

    def _check_lost(self) -> None:
        """After an error: a connection whose server has gone is closed. libpq's
        report of a lost connection may come as a failed result without SQLSTATE,
        whatever class that gives, so every failed call is followed by this check
        (a read of libpq's status, no round trip): `closed` is then true for every
        lost connection."""
        try:
            lost = not self._cnx.status
        except (TypeError, _pg.Error):
            lost = True
        if lost and not self._closed:
            self._closed = self._broken = True
            self._forget_socket()
            try:
                self._cnx.close()
            except (TypeError, _pg.Error):
                pass
            self._wake()

    def _failed(self, e: BaseException) -> None:
        """After the core raised: a connection whose server has gone is closed, and a
        server error of one still open takes the class of its SQLSTATE."""
        self._check_lost()
        if not self._closed:
            refine(e)

    def _forget_socket(self) -> None:
        """Before the socket closes: the asyncio connection removes its reader."""

    def _wake(self) -> None:
        """Wakes whoever waits for notifications elsewhere (the sync driver's threads)."""

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return f"<raza.{type(self).__name__} {state} at 0x{id(self):x}>"

    # ------------------------------------------------------------ settings

    def _check_idle(self, what: str) -> None:
        """The caller holds the lock until the setting is changed, so that no other
        thread opens a transaction between the check and the change."""
        status = self._status()
        if status != TRANS_IDLE or self._tx_depth:
            raise ProgrammingError(f"{what} cannot be changed inside a transaction")

    @property
    def autocommit(self) -> bool:
        """Off by default: the first statement then opens a transaction that lasts until
        commit() or rollback(). On: every statement commits by itself."""
        return self._autocommit

    @property
    def isolation_level(self) -> Optional[IsolationLevel]:
        """The isolation level of the transactions raza opens (None: the server's default)."""
        return self._isolation_level

    @staticmethod
    def _level(value: Union[None, int, str, IsolationLevel]) -> Optional[IsolationLevel]:
        if value is None:
            return None
        if isinstance(value, str):
            try:
                return IsolationLevel[value.upper().replace(" ", "_")]
            except KeyError:
                raise ValueError(f"unknown isolation level {value!r}") from None
        return IsolationLevel(value)

    @property
    def read_only(self) -> Optional[bool]:
        """True or False makes the transactions raza opens READ ONLY or READ WRITE
        (None: the server's default)."""
        return self._read_only

    def _set_begin(self) -> None:
        sql = "BEGIN"
        if self._isolation_level is not None:
            sql += " ISOLATION LEVEL " + self._isolation_level.name.replace("_", " ")
        if self._read_only is not None:
            sql += " READ ONLY" if self._read_only else " READ WRITE"
        self._begin = sql

    # ------------------------------------------------------------ adaptation

    def register_adapter(self, cls: type, func: Optional[adapt.Adapter]) -> None:
        """An adapter for this connection only; it takes precedence over a global one."""
        self.adapters.register_adapter(cls, func)

    def _refresh_adapt(self) -> None:
        gen = adapt._generation[0]
        # A failed transaction runs no statement, not even the lookup of a type name
        # registered meanwhile: such names wait until the transaction has ended, and
        # the dicts are built again for the first statement after it.
        lookup = self._status() != _pg.TRANS_INERROR
        self._adapters, self._loaders, complete = adapt.merged(self, lookup)
        if complete:
            self._adapt_gen = gen

    def _unsent(self, e: ValueError) -> _pg.Error:
        """The DB-API error for the core's ValueError about a statement text: no result
        at all (the connection was lost), or a text it refused (empty, holding NUL)."""
        self._check_lost()
        if self._closed:
            return OperationalError(str(e))
        return ProgrammingError(str(e))

    # ------------------------------------------------------------ prepared statements

    @property
    def prepare_threshold(self) -> Optional[int]:
        """How many times a statement text runs before it is prepared on the server
        (5; 0 prepares at once); None never prepares, except with
        execute(prepare=True)."""
        return self._stmts.threshold

    @prepare_threshold.setter
    def prepare_threshold(self, value: Optional[int]) -> None:
        self._stmts.threshold = None if value is None else int(value)

    @property
    def prepared_max(self) -> int:
        """How many prepared statements the connection keeps on the server (100); the
        least recently used one is deallocated to make room."""
        return self._stmts.max

    @prepared_max.setter
    def prepared_max(self, value: int) -> None:
        self._stmts.max = int(value)

    # Exceptions after which the BEGIN of a statement is not taken back (the
    # asyncio connection's cancellation: nothing more may be awaited).
    _no_rollback: tuple[type[BaseException], ...] = ()

    def _start(self, func: Any, *args: Any) -> Any:
        """An exchange; the parameters are dumped here, before anything is sent."""
        try:
            return func(self._cnx, *args)
        except _pg.Error as e:
            self._failed(e)
            raise
        except Exception as e:
            raise _value_error(e) from e

    def _run_prepared(
        self, sql: Any, args: Optional[Sequence[Any]], named: Optional[Named],
        prepare: Optional[bool], binary: Optional[bool],
    ) -> Generator[Any, Any, Any]:
        """One statement run by name (or with binary results), opening the
        transaction first when needed: yields the exchanges to run, is sent
        their results (or has their errors thrown in), returns the TypedResult.
        The caller holds the lock; see raza._prepare for what is retried."""
        stmts = self._stmts
        retried = False
        start = _pg.start_execute
        while True:
            status = self._status()
            idle = status == TRANS_IDLE
            if stmts.pooler is None and status != _pg.TRANS_INERROR and (
                    binary is True or (named is not None and named[1] is None)):
                # PgBouncer reports a process id of its own at connection.
                res = yield self._start(start, "select pg_backend_pid()", None, None)
                rows = res.fetch(0, 1)
                stmts.pooler = bool(rows) and int(rows[0][0]) != int(self._cnx.backend_pid)
            if stmts.pooler and named is not None and not idle:
                named = None
            if stmts.pooler and named is None and idle and self._autocommit:
                # Described as the unnamed statement, its Parse, Describe and Bind
                # could each reach another server connection: text it is.
                binary = None
            ex = self._start(start, sql, args, self._adapters, named, binary, self._loaders)
            began = False
            if idle and not self._autocommit:
                yield self._start(start, self._begin, None, None)
                began = True
            try:
                res = yield ex
            except BaseException as e:
                stmts.ran(sql, named, ex)
                action = 0 if self._closed else stmts.failed(e, sql, named, idle)
                if retried and action == RETRY:
                    action = 0
                if (began and not self._closed and not isinstance(e, self._no_rollback)
                        and (action == RETRY or getattr(e, "sqlstate", None) is None)):
                    try:
                        yield self._start(start, "ROLLBACK", None, None)
                    except _pg.Error:
                        pass
                if action == RETRY:
                    retried = True
                    named = stmts.named(sql, None if stmts.off else True, binary, True)
                    continue
                if action == CHANGED:
                    raise changed_error(e) from e
                raise
            stmts.ran(sql, named, ex)
            stmts.after(res.command_status)
            return res

    # ------------------------------------------------------------ notices

    def _dispatch_notifies(self) -> None:
        """Hands the notifications taken to the notify handlers; the lock is held. A
        handler that runs a statement taking more notifications does not recurse:
        the loop here hands those out too."""
        if self._dispatching:
            return
        self._dispatching = True
        try:
            pending = self._to_dispatch
            while pending:
                notify = pending.pop(0)
                for handler in self._notify_handlers:
                    try:
                        handler(notify)
                    except Exception:
                        logger.exception("error in the notify handler %r", handler)
        finally:
            self._dispatching = False

    def add_notice_handler(self, callback: NoticeHandler) -> None:
        """Calls `callback(diagnostic)` for every notice the server sends (a Diagnostic
        with severity, message_primary, message_detail, message_hint). It runs on the
        thread whose call received the notice, as soon as that call has finished with
        libpq; it may not run SQL on this connection (the core refuses that there). A
        handler that raises is logged on the `raza` logger; the statement goes on.
        Without any handler, notices are logged on the `raza` logger."""
        with self._lock:
            self._notice_handlers = (*self._notice_handlers, callback)

    def remove_notice_handler(self, callback: NoticeHandler) -> None:
        """Removes a handler added before; ValueError when it is not there."""
        with self._lock:
            handlers = list(self._notice_handlers)
            handlers.remove(callback)
            self._notice_handlers = tuple(handlers)
