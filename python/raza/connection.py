"""The DB-API connection: transactions, autocommit, closing, per-connection adaptation.

A Connection wraps one core connection. Every statement goes through
`_execute`, which holds the connection's lock for the whole multi-step
operation (an implicit BEGIN, then the statement), so threads may share a
connection (threadsafety 2) without their messages interleaving. The
notifications a statement receives are taken from libpq after it, for the
notify handlers and notifies(), whose wait on the socket holds no lock.
"""

from __future__ import annotations

import selectors
import socket
import time
from collections.abc import Callable, Generator, Iterable, Sequence
from types import TracebackType
from typing import TYPE_CHECKING, Any, Optional, TypeVar, Union, overload

import _pg
from _pg import InterfaceError, OperationalError, ProgrammingError

from . import adapt
from ._conn_base import BaseConnection, IsolationLevel, _owned, _several, _value_error
from .cursor import Cursor, ServerCursor
from .notify import Notify, NotifyHandler, logger
from .rows import RowFactory
from .transaction import Transaction

if TYPE_CHECKING:
    from .placeholders import Params, Query
    from .sql import Composable

TRANS_IDLE = _pg.TRANS_IDLE
_typed_execute = _pg.typed_execute
_typed_executemany = _pg.typed_executemany
_typed_executemany_results = _pg.typed_executemany_results
_typed_query_all = _pg.typed_query_all

_T = TypeVar("_T")



class Connection(BaseConnection):
    """A connection to a PostgreSQL server (use raza.connect() to make one)."""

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

    # ------------------------------------------------------------ settings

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
        level = self._level(value)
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

    def register_loader(self, key: int | str, func: Optional[adapt.Loader]) -> None:
        """A loader for this connection only; it takes precedence over a global one.
        A type name is resolved to its OID now, so an unknown name raises here."""
        with self._lock:
            if isinstance(key, str) and func is not None:
                adapt.resolve(self, {key})
            self.adapters.register_loader(key, func)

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
        """Statements without parameters through the simple protocol, a list of their
        results; the lock is held."""
        try:
            return _typed_query_all(self._cnx, sql)
        except _pg.Error as e:
            self._failed(e)
            raise
        except ValueError as e:
            raise self._unsent(e) from e
        finally:
            if self._listening:
                self._take_notifies()

    def _prepare(self, begin: bool) -> bool:
        """Checks, adaptation refresh and the implicit BEGIN (True when it was sent);
        the caller holds the lock."""
        self._check_open()
        if self._streaming:
            raise ProgrammingError("a stream() on this connection has not ended")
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

    def _execute(
        self, sql: Any, args: Optional[Sequence[Any]], prepare: Optional[bool] = None,
        binary: Optional[bool] = None,
    ) -> Any:
        """Runs one statement (opening the transaction first when needed); a TypedResult,
        or a list of them for a text of several statements."""
        if args is None and _several(sql):
            results = self._in_transaction(self._send_simple, sql)
            for one in results if type(results) is list else (results,):
                self._stmts.after(one.command_status)
            return results
        with self._lock:
            self._prepare(False)
            stmts = self._stmts
            idle = self._status() == TRANS_IDLE
            if stmts.stale and idle:
                self._deallocate_stale()
            named = stmts.named(sql, prepare, binary, idle)
            try:
                if named is not None or binary is True:
                    return self._drive(self._run_prepared(sql, args, named, prepare, binary))
                began = idle and not self._autocommit
                if began:
                    self._send(self._begin, None)
                try:
                    res = self._send(sql, args)
                except BaseException as e:
                    if began:
                        self._undo_begin(e)
                    raise
                stmts.after(res.command_status)
                return res
            finally:
                if self._to_dispatch:
                    self._dispatch_notifies()

    def _run(self, ex: Any) -> Any:
        """Runs one exchange to its end, waiting in the core; the lock is held."""
        try:
            return ex.run()
        except _pg.Error as e:
            self._failed(e)
            raise
        finally:
            if self._listening:
                self._take_notifies()

    def _drive(self, gen: Generator[Any, Any, Any]) -> Any:
        """Runs the exchanges a shared generator yields (see _run_prepared); the
        lock is held."""
        try:
            ex = next(gen)
            while True:
                try:
                    res = self._run(ex)
                except BaseException as e:
                    ex = gen.throw(e)
                else:
                    ex = gen.send(res)
        except StopIteration as stop:
            return stop.value

    def _deallocate_stale(self) -> None:
        """DEALLOCATEs the forgotten statements in one round trip, between
        transactions only (where an error harms nothing); the lock is held."""
        sql = self._stmts.deallocation()
        if sql is None:
            return
        try:
            self._send_simple(sql)
        except _pg.Error:
            pass  # gone already (DISCARD ALL behind our back)

    def _executemany(self, sql: Any, seq: Iterable[Sequence[Any]], returning: bool = False) -> Any:
        """The total of the affected rows; with `returning`, each set's TypedResult."""
        if returning:
            return self._in_transaction(self._call, _typed_executemany_results, sql, seq)
        return int(self._in_transaction(self._call, _typed_executemany, sql, seq))

    def _start_stream(self, sql: Any, args: Optional[Sequence[Any]]) -> tuple[Any, bool]:
        """The core's Stream of a statement, after the implicit BEGIN, and whether
        ending it early cancels it (outside a transaction block: it is its own
        transaction; inside one, the rest is read and dropped, so that the
        transaction stays usable). The caller holds the lock until it ends."""
        self._prepare(False)
        # The parameters are dumped before the BEGIN: one that cannot be sent
        # leaves nothing begun.
        try:
            stream = _pg.start_stream(self._cnx, sql, args, self._adapters)
        except _pg.Error as e:
            self._failed(e)
            raise
        except Exception as e:
            raise _value_error(e) from e
        cancel = self._autocommit and self._status() == TRANS_IDLE
        if not self._autocommit and self._status() == TRANS_IDLE:
            self._send(self._begin, None)
        self._streaming = True
        return stream, cancel

    def _stream_next(self, stream: Any) -> Any:
        """The stream's next TypedResult (one row, then the statement's last
        result), None at the end; the lock is held."""
        try:
            return stream.next()
        except _pg.Error as e:
            self._failed(e)
            raise
        except TypeError:
            if self._closed:  # closed in the loop's body
                raise InterfaceError("the connection is closed") from None
            raise
        finally:
            if self._listening:
                self._take_notifies()

    def _end_stream(self, stream: Any, cancel: bool) -> None:
        """After the stream's loop, ended or left early; the lock is held."""
        self._streaming = False
        try:
            if not stream.done and not self._closed:
                stream.close(cancel)
        except (TypeError, _pg.Error):
            self._check_lost()
        finally:
            if self._listening:
                self._take_notifies()
            if self._to_dispatch:
                self._dispatch_notifies()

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
            if self._streaming:
                raise ProgrammingError("a stream() on this connection has not ended")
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
    def cursor(
        self, name: None = None, *, row_factory: Optional[RowFactory] = None, binary: Optional[bool] = None
    ) -> "Cursor": ...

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
        binary: Optional[bool] = None,
    ) -> "Cursor":
        """A new cursor; with a name, a server-side cursor that fetches in batches
        of `itersize` rows (scrollable and withhold apply to those only)."""
        self._check_open()
        if name is None:
            return Cursor(self, row_factory=row_factory, binary=binary)
        return ServerCursor(self, name, row_factory=row_factory, scrollable=scrollable, withhold=withhold)

    def execute(
        self, query: "Query | Composable", params: "Optional[Params]" = None, *,
        prepare: Optional[bool] = None, binary: Optional[bool] = None,
    ) -> "Cursor":
        """Opens a cursor, executes the statement on it and returns the cursor
        (`prepare` and `binary` as for Cursor.execute())."""
        cur = self.cursor()
        return cur.execute(query, params, prepare=prepare, binary=binary)

    def transaction(self, savepoint_name: Optional[str] = None, force_rollback: bool = False) -> "Transaction":
        """A context manager around a transaction: it commits on success and rolls back
        on an exception; inside another transaction it works with a savepoint."""
        self._check_open()
        return Transaction(self, savepoint_name, force_rollback)

    def cancel(self) -> None:
        """Asks the server to cancel the statement running on this connection."""
        self._live().cancel()

    # ------------------------------------------------------------ notices and notifications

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
    prepare_threshold: Optional[int] = 5,
    **kwargs: Any,
) -> Connection:
    """Opens a connection: a conninfo string or URI (positional, or the keyword
    `conninfo`; `dsn` is the older name of that keyword), and any libpq keyword as
    a keyword argument (keywords override the string). `prepare_threshold`: see
    Connection.prepare_threshold."""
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
    conn.prepare_threshold = prepare_threshold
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
