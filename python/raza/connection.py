"""The DB-API connection: transactions, autocommit, closing, per-connection adaptation.

A Connection wraps one core connection. Every statement goes through
`_execute`, which holds the connection's lock for the whole multi-step
operation (an implicit BEGIN, then the statement), so threads may share a
connection (threadsafety 2) without their messages interleaving. The
notifications a statement receives are taken from libpq after it, for the
notify handlers and notifies(), whose wait on the socket holds no lock.
"""

from __future__ import annotations

import collections
import enum
import functools
import re
import selectors
import socket
import threading
import time
import weakref
from collections.abc import Callable, Generator, Iterable, Sequence
from types import TracebackType
from typing import TYPE_CHECKING, Any, Optional, TypeVar, Union, overload

import _pg
from _pg import InterfaceError, OperationalError, ProgrammingError

from . import adapt
from ._errclass import refine
from .cursor import Cursor, ServerCursor
from .info import ConnectionInfo
from .notify import Notify, NoticeHandler, NotifyHandler, logger, notice_receiver
from .rows import RowFactory, tuple_row
from .transaction import Transaction

if TYPE_CHECKING:
    from .placeholders import Params, Query
    from .sql import Composable

TRANS_IDLE = _pg.TRANS_IDLE
_typed_execute = _pg.typed_execute
_typed_executemany = _pg.typed_executemany
_typed_query = _pg.typed_query

_T = TypeVar("_T")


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


class Connection:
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
        self._held: weakref.WeakSet[ServerCursor] = weakref.WeakSet()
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

    def close(self) -> None:
        """Closes the connection; closing again does nothing. An open transaction is
        rolled back by the server."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            try:
                self._cnx.close()
            except (TypeError, _pg.Error):
                pass
            self._wake()

    def __enter__(self) -> "Connection":
        self._check_open()
        return self

    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        try:
            if not self._closed:
                if exc_type is None:
                    self.commit()
                else:
                    try:
                        self.rollback()
                    except _pg.Error:
                        pass  # the original exception matters more
        finally:
            self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return f"<raza.Connection {state} at 0x{id(self):x}>"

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

    @autocommit.setter
    def autocommit(self, value: bool) -> None:
        with self._lock:
            self._check_idle("autocommit")
            self._autocommit = bool(value)

    @property
    def isolation_level(self) -> Optional[IsolationLevel]:
        """The isolation level of the transactions raza opens (None: the server's default)."""
        return self._isolation_level

    @isolation_level.setter
    def isolation_level(self, value: Union[None, int, str, IsolationLevel]) -> None:
        if value is None:
            level = None
        elif isinstance(value, str):
            try:
                level = IsolationLevel[value.upper().replace(" ", "_")]
            except KeyError:
                raise ValueError(f"unknown isolation level {value!r}") from None
        else:
            level = IsolationLevel(value)
        with self._lock:
            self._check_idle("isolation_level")
            self._isolation_level = level
            self._set_begin()

    @property
    def read_only(self) -> Optional[bool]:
        """True or False makes the transactions raza opens READ ONLY or READ WRITE
        (None: the server's default)."""
        return self._read_only

    @read_only.setter
    def read_only(self, value: Optional[bool]) -> None:
        with self._lock:
            self._check_idle("read_only")
            self._read_only = None if value is None else bool(value)
            self._set_begin()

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

    def register_loader(self, key: int | str, func: Optional[adapt.Loader]) -> None:
        """A loader for this connection only; it takes precedence over a global one.
        A type name is resolved to its OID now, so an unknown name raises here."""
        with self._lock:
            if isinstance(key, str) and func is not None:
                adapt.resolve(self, {key})
            self.adapters.register_loader(key, func)

    def _refresh_adapt(self) -> None:
        gen = adapt._generation[0]
        # A failed transaction runs no statement, not even the lookup of a type name
        # registered meanwhile: such names wait until the transaction has ended, and
        # the dicts are built again for the first statement after it.
        lookup = self._status() != _pg.TRANS_INERROR
        self._adapters, self._loaders, complete = adapt.merged(self, lookup)
        if complete:
            self._adapt_gen = gen

    # ------------------------------------------------------------ execution

    def _send(self, sql: Any, args: Optional[Sequence[Any]]) -> Any:
        """One statement on the wire; the caller holds the lock."""
        return self._call(_typed_execute, sql, args)

    def _call(self, func: Any, sql: Any, args: Any) -> Any:
        """One call into the core with the connection's adapters, its errors made
        DB-API errors; the caller holds the lock."""
        try:
            return func(self._cnx, sql, args, self._adapters)
        except _pg.Error as e:
            self._failed(e)
            raise
        except Exception as e:
            raise _value_error(e) from e
        finally:
            if self._listening:
                self._take_notifies()

    def _send_simple(self, sql: Any) -> Any:
        """Statements without parameters through the simple protocol; the lock is held."""
        try:
            return _typed_query(self._cnx, sql)
        except _pg.Error as e:
            self._failed(e)
            raise
        except ValueError as e:
            raise self._unsent(e) from e
        finally:
            if self._listening:
                self._take_notifies()

    def _unsent(self, e: ValueError) -> _pg.Error:
        """The DB-API error for the core's ValueError about a statement text: no result
        at all (the connection was lost), or a text it refused (empty, holding NUL)."""
        self._check_lost()
        if self._closed:
            return OperationalError(str(e))
        return ProgrammingError(str(e))

    def _prepare(self, begin: bool) -> bool:
        """Checks, adaptation refresh and the implicit BEGIN (True when it was sent);
        the caller holds the lock."""
        self._check_open()
        if self._dropped:
            self._close_dropped()
        if self._adapt_gen != adapt._generation[0]:
            self._refresh_adapt()
        if begin and not self._autocommit and self._status() == TRANS_IDLE:
            self._send(self._begin, None)
            return True
        return False

    def _undo_begin(self, error: BaseException) -> None:
        """After a statement that failed before the server saw it (a value that cannot
        be sent, an adapter that raised), the BEGIN sent for it is taken back, so
        that nothing at all has happened. Server errors leave the transaction failed."""
        if getattr(error, "sqlstate", None) is None and not self._closed:
            try:
                self._send("ROLLBACK", None)
            except _pg.Error:
                pass

    def _in_transaction(self, func: Callable[..., _T], *args: Any) -> _T:
        """func(*args) under the lock, opening the transaction first when needed."""
        with self._lock:
            began = self._prepare(True)
            try:
                return func(*args)
            except BaseException as e:
                if began:
                    self._undo_begin(e)
                raise
            finally:
                if self._to_dispatch:
                    self._dispatch_notifies()

    def _execute(self, sql: Any, args: Optional[Sequence[Any]]) -> Any:
        """Runs one statement (opening the transaction first when needed); a TypedResult."""
        if args is None and _several(sql):
            return self._in_transaction(self._send_simple, sql)
        return self._in_transaction(self._send, sql, args)

    def _executemany(self, sql: Any, seq: Iterable[Sequence[Any]]) -> int:
        return int(self._in_transaction(self._call, _typed_executemany, sql, seq))

    def _internal_query(self, sql: str, args: Optional[Sequence[Any]]) -> Any:
        """The first value of a statement of our own: no BEGIN, no user adapters."""
        with self._lock:
            self._check_open()
            try:
                res = _typed_execute(self._cnx, sql, args, None)
            except _pg.Error as e:
                self._failed(e)
                raise
            finally:
                if self._listening:
                    self._take_notifies()
            rows = res.fetch(0, 1)
            return rows[0][0] if rows else None

    def _end(self, sql: str) -> None:
        with self._lock:
            if self._tx_depth:
                raise ProgrammingError(f"{sql.lower()}() is not allowed inside a transaction() block")
            if self._status() != TRANS_IDLE:
                self._tx_gen += 1
                try:
                    self._send(sql, None)
                finally:
                    if self._to_dispatch:
                        self._dispatch_notifies()
                if self._dropped:
                    self._close_dropped()

    # ------------------------------------------------------------ named cursors

    def _close_dropped(self) -> None:
        """CLOSEs the WITH HOLD cursors left behind (by a collected cursor object, or a
        close() in a failed transaction); the lock is held. Only between transactions,
        where a CLOSE that fails (the cursor gone by CLOSE ALL or DISCARD ALL) harms
        nothing: in a transaction it would fail the transaction of the caller."""
        dropped = self._dropped
        while dropped and not self._closed and self._status() == TRANS_IDLE:
            ident = dropped.pop()
            try:
                self._send(f"CLOSE {ident}", None)
            except _pg.Error as e:
                if e.sqlstate is None:  # not sent: the connection busy or lost
                    dropped.append(ident)
                    return

    def _cursor_dropped(self, ident: str) -> None:
        """A WITH HOLD cursor's object was collected with the cursor open on the server.
        Called from a finalizer, so it never raises and never runs SQL in the middle of
        an operation, of this thread (a finalizer can run anywhere) or another: it
        CLOSEs now when the connection is free, otherwise the next operation does."""
        try:
            self._dropped.append(ident)
            lock = self._lock
            if _owned(lock) or not lock.acquire(blocking=False):
                return
            try:
                self._close_dropped()
            finally:
                lock.release()
        except BaseException:
            pass

    def _close_held_cursors(self) -> None:
        """Closes every WITH HOLD cursor still open on the server, for a pool taking the
        connection back: those of live cursor objects (the objects are closed too) and
        those left behind. A CLOSE that fails is ignored."""
        with self._lock:
            for cur in list(self._held):
                try:
                    cur.close()
                except _pg.Error:
                    pass
            if self._dropped and not self._closed:
                self._close_dropped()

    def commit(self) -> None:
        """Commits the current transaction (nothing happens when none is open)."""
        self._end("COMMIT")

    def rollback(self) -> None:
        """Rolls the current transaction back (nothing happens when none is open)."""
        self._end("ROLLBACK")

    @overload
    def cursor(self, name: None = None, *, row_factory: Optional[RowFactory] = None) -> "Cursor": ...

    @overload
    def cursor(
        self,
        name: str,
        *,
        row_factory: Optional[RowFactory] = None,
        scrollable: Optional[bool] = None,
        withhold: bool = False,
    ) -> "ServerCursor": ...

    def cursor(
        self,
        name: Optional[str] = None,
        *,
        row_factory: Optional[RowFactory] = None,
        scrollable: Optional[bool] = None,
        withhold: bool = False,
    ) -> "Cursor":
        """A new cursor; with a name, a server-side cursor that fetches in batches
        of `itersize` rows (scrollable and withhold apply to those only)."""
        self._check_open()
        if name is None:
            return Cursor(self, row_factory=row_factory)
        return ServerCursor(self, name, row_factory=row_factory, scrollable=scrollable, withhold=withhold)

    def execute(self, query: "Query | Composable", params: "Optional[Params]" = None) -> "Cursor":
        """Opens a cursor, executes the statement on it and returns the cursor."""
        cur = self.cursor()
        return cur.execute(query, params)

    def transaction(self, savepoint_name: Optional[str] = None, force_rollback: bool = False) -> "Transaction":
        """A context manager around a transaction: it commits on success and rolls back
        on an exception; inside another transaction it works with a savepoint."""
        self._check_open()
        return Transaction(self, savepoint_name, force_rollback)

    def cancel(self) -> None:
        """Asks the server to cancel the statement running on this connection."""
        self._live().cancel()

    # ------------------------------------------------------------ notices and notifications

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

    def add_notify_handler(self, callback: NotifyHandler) -> None:
        """Calls `callback(notify)` for every notification received, during any
        statement or in notifies(). It runs after the statement, on the thread that
        ran it, with the connection held: it may use the connection (but not wait for
        another thread that does). A handler that raises is logged; nothing fails.
        Once notifies() has been called on the connection, the notifications the
        handlers get are also kept for its next call."""
        with self._lock:
            self._notify_handlers = (*self._notify_handlers, callback)
            self._set_listening()

    def remove_notify_handler(self, callback: NotifyHandler) -> None:
        """Removes a handler added before; ValueError when it is not there."""
        with self._lock:
            handlers = list(self._notify_handlers)
            handlers.remove(callback)
            self._notify_handlers = tuple(handlers)
            self._set_listening()

    def _set_listening(self) -> None:
        self._listening = bool(self._notify_handlers or self._waiters)

    def _take_notifies(self) -> None:
        """Moves the notifications libpq holds into the connection's queue, for
        notifies() and the handlers, and wakes the notifies() waiting in other
        threads; the lock is held. One system call when there are none."""
        taken = False
        try:
            while (got := self._cnx.getnotify()) is not None:
                channel, pid, payload = got
                notify = Notify(channel, payload, pid)
                if self._backlog:
                    self._notifies.append(notify)
                if self._notify_handlers:
                    self._to_dispatch.append(notify)
                taken = True
        except (TypeError, _pg.Error):  # closed, or lost: notifies() finds out
            pass
        if taken:
            self._wake()

    def _notified(self) -> None:
        """After an operation that bypasses _call (a COPY): the notifications it
        received are taken and handed to the handlers; the lock is held."""
        if self._listening:
            self._take_notifies()
        if self._to_dispatch:
            self._dispatch_notifies()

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

    def _wake(self) -> None:
        """Wakes the notifies() generators waiting for the socket in other threads."""
        for waiter in list(self._waiters):
            try:
                waiter.send(b"\0")
            except OSError:  # full (a wake-up is pending already) or closed
                pass

    def _next_notify(self) -> Optional[Notify]:
        """The oldest notification not handed out yet, reading what the server sent;
        None when there is none. Lock held."""
        if not self._notifies:
            self._take_notifies()
            self._check_lost()
        if self._to_dispatch:
            self._dispatch_notifies()
        return self._notifies.popleft() if self._notifies else None

    def notifies(
        self, *, timeout: Optional[float] = None, stop_after: Optional[int] = None
    ) -> Generator[Notify, None, None]:
        """A generator of the notifications of the channels this connection LISTENs
        to (Notify: channel, payload, pid), in the order they came; those that came
        during other statements are handed out first. It waits for the server when
        none is pending, without holding the connection: other threads may use it
        meanwhile, and Ctrl-C interrupts the wait. It ends after `timeout` seconds
        in all (None: never), after `stop_after` notifications, or when the
        connection is closed; OperationalError when the connection is lost."""
        if timeout is not None and timeout < 0:
            raise ValueError("timeout must not be negative")
        if stop_after is not None and stop_after < 1:
            raise ValueError("stop_after must be at least 1")
        self._check_open()
        return self._notify_gen(timeout, stop_after)

    def _notify_gen(self, timeout: Optional[float], stop_after: Optional[int]) -> Generator[Notify, None, None]:
        deadline = None if timeout is None else time.monotonic() + timeout
        count = 0
        wake_in, wake_out = socket.socketpair()
        selector = selectors.DefaultSelector()
        try:
            wake_in.setblocking(False)
            wake_out.setblocking(False)
            selector.register(wake_in, selectors.EVENT_READ)
            with self._lock:
                selector.register(self._live().fileno(), selectors.EVENT_READ)
                self._waiters.add(wake_out)
                self._backlog = True
                self._set_listening()
            while True:
                with self._lock:
                    if self._closed:
                        if self._broken:
                            raise OperationalError("the connection to the server was lost")
                        return
                    notify = self._next_notify()
                if notify is not None:
                    yield notify  # without the lock: the loop body may use the connection
                    count += 1
                    if stop_after is not None and count >= stop_after:
                        return
                    continue
                remaining = None
                if deadline is not None:
                    remaining = deadline - time.monotonic()
                    if remaining <= 0:
                        return
                # Readable: the server sent something, or another thread took
                # notifications (or closed the connection) and says so.
                selector.select(remaining)
                try:
                    while wake_in.recv(64):
                        pass
                except BlockingIOError:
                    pass
        finally:
            with self._lock:
                self._waiters.discard(wake_out)
                self._set_listening()
            selector.close()  # before the sockets: it unregisters nothing by itself
            wake_in.close()
            wake_out.close()


def connect(
    conninfo: Optional[str] = None,
    *,
    autocommit: bool = False,
    row_factory: Optional[RowFactory] = None,
    **kwargs: Any,
) -> Connection:
    """Opens a connection: a conninfo string or URI (positional, or the keyword
    `conninfo`; `dsn` is the older name of that keyword), and any libpq keyword as
    a keyword argument (keywords override the string)."""
    from .dsn import make_dsn

    if "dsn" in kwargs:
        dsn = kwargs.pop("dsn")
        if conninfo is not None:
            raise TypeError("connect() takes a conninfo or a dsn, not both")
        conninfo = dsn
    conninfo = make_dsn(conninfo, **kwargs)
    try:
        cnx = _pg.connect(conninfo) if conninfo else _pg.connect()
    except _pg.InternalError as e:
        # The core reports a failed connection attempt as InternalError; to the
        # DB-API user it is an operational failure.
        raise OperationalError(str(e)) from e
    try:
        pid = _setup(cnx)
        conn = Connection(cnx, autocommit=autocommit, row_factory=row_factory)
    except BaseException:
        cnx.close()
        raise
    conn._conninfo = conninfo
    conn._backend_pid = pid
    return conn


def _setup(cnx: Any) -> int:
    """The loaders read dates and intervals in the ISO and postgres styles: set them
    for this session when the server's defaults differ (the usual defaults cost
    nothing). Returns the backend's process id."""
    if cnx.server_version < 100000:
        raise _pg.NotSupportedError("raza needs PostgreSQL 10 or later")
    datestyle = cnx.parameter("DateStyle") or ""
    if not datestyle.startswith("ISO"):
        cnx.query("SET DateStyle TO ISO")
    if cnx.parameter("IntervalStyle") != "postgres":
        cnx.query("SET IntervalStyle TO postgres")
    return int(cnx.backend_pid)
