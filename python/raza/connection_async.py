"""The asyncio connection: raza.AsyncConnection.

It shares everything that does not wait with the sync Connection
(BaseConnection: state, settings, adaptation, errors); each statement is one
of the core's Exchanges, stepped through the running loop (see _waiting).
Tasks that share a connection are served one operation at a time by an
asyncio lock; the core's own lock is taken per step only.
"""

from __future__ import annotations

import asyncio
import ipaddress
import os
from collections.abc import AsyncGenerator, Generator, Iterable, Sequence
from types import TracebackType
from typing import TYPE_CHECKING, Any, Optional, Union, overload

import _pg
from _pg import InterfaceError, OperationalError, ProgrammingError

from . import _waiting, adapt
from ._conn_base import BaseConnection, IsolationLevel, _several, _value_error
from .notify import Notify, NotifyHandler
from .rows import RowFactory

if TYPE_CHECKING:
    from .cursor_async import AsyncCursor, AsyncServerCursor
    from .placeholders import Params, Query
    from .sql import Composable
    from .transaction_async import AsyncTransaction

TRANS_IDLE = _pg.TRANS_IDLE


def _is_ip(host: str) -> bool:
    try:
        ipaddress.ip_address(host)
    except ValueError:
        return False
    return True


async def _resolved(conninfo: str) -> str:
    """The conninfo with `hostaddr` for its host names, looked up through the loop
    (libpq would resolve them synchronously); `host` stays for TLS and messages.
    Sockets, addresses given already and a hostaddr of the caller's own are left
    to libpq."""
    from .dsn import make_dsn

    params = _pg.conninfo_parse(conninfo) if conninfo else {}
    if params.get("hostaddr") or os.environ.get("PGHOSTADDR"):
        return conninfo
    host = params.get("host") or os.environ.get("PGHOST") or ""
    hosts = host.split(",")
    if not host or any(not h or h.startswith(("/", "@")) for h in hosts):
        return conninfo
    if all(_is_ip(h) for h in hosts):
        return conninfo
    loop = asyncio.get_running_loop()
    ports = (params.get("port") or os.environ.get("PGPORT") or "5432").split(",")
    addrs = []
    for i, h in enumerate(hosts):
        if _is_ip(h):
            addrs.append(h)
            continue
        port = ports[i] if i < len(ports) else ports[-1]
        try:
            infos = await loop.getaddrinfo(h, port or "5432", type=0, proto=6)
        except OSError as e:
            raise OperationalError(f'could not translate host name "{h}" to address: {e}') from e
        addrs.append(str(infos[0][4][0]))
    return make_dsn(conninfo, host=host, hostaddr=",".join(addrs))


class AsyncConnection(BaseConnection):
    """An asyncio connection to a PostgreSQL server (made with
    `await AsyncConnection.connect()`)."""

    def __init__(
        self,
        pgconn: Any,
        *,
        autocommit: bool = False,
        row_factory: Optional[RowFactory] = None,
    ) -> None:
        super().__init__(pgconn, autocommit=autocommit, row_factory=row_factory)
        self._no_rollback = (asyncio.CancelledError,)
        self._alock = asyncio.Lock()
        self._fd = int(pgconn.fileno())
        # The socket's reader, registered from the first wait until close.
        self._sock = _waiting.Socket(self._fd)
        # The futures of the waits in progress: close() ends them.
        self._futures: set[asyncio.Future[None]] = set()
        # Those of notifies() waiting for the socket between operations.
        self._notify_futs: set[asyncio.Future[None]] = set()
        self._stream_task: Optional[asyncio.Task[Any]] = None  # the task whose stream() runs
        self._stream_token: object = None  # of the iterator of that stream()

    @classmethod
    async def connect(
        cls,
        conninfo: Optional[str] = None,
        *,
        autocommit: bool = False,
        row_factory: Optional[RowFactory] = None,
        prepare_threshold: Optional[int] = 5,
        **kwargs: Any,
    ) -> "AsyncConnection":
        """Opens a connection without blocking the loop: the same conninfo strings,
        URIs and keywords as raza.connect(). connect_timeout bounds the whole
        attempt."""
        from .dsn import make_dsn

        if "dsn" in kwargs:
            dsn = kwargs.pop("dsn")
            if conninfo is not None:
                raise TypeError("connect() takes a conninfo or a dsn, not both")
            conninfo = dsn
        conninfo = make_dsn(conninfo, **kwargs)
        params = _pg.conninfo_parse(conninfo) if conninfo else {}
        timeout_text = params.get("connect_timeout") or os.environ.get("PGCONNECT_TIMEOUT")
        timeout = None
        if timeout_text and int(timeout_text) > 0:
            timeout = max(2, int(timeout_text))
        try:
            cnx = await asyncio.wait_for(cls._open(conninfo), timeout)
        except asyncio.TimeoutError:
            raise OperationalError("connection timeout expired") from None
        try:
            conn = cls(cnx, autocommit=autocommit, row_factory=row_factory)
            conn._conninfo = conninfo
            conn.prepare_threshold = prepare_threshold
            await conn._setup()
        except BaseException:
            cnx.close()
            raise
        return conn

    @staticmethod
    async def _open(conninfo: str) -> Any:
        target = await _resolved(conninfo)
        try:
            return await _waiting.connect(target)
        except _pg.InternalError as e:
            raise OperationalError(str(e)) from e

    async def _setup(self) -> None:
        """As raza.connect() sets a session up (see connection._setup)."""
        cnx = self._cnx
        if cnx.server_version < 100000:
            raise _pg.NotSupportedError("raza needs PostgreSQL 10 or later")
        datestyle = cnx.parameter("DateStyle") or ""
        if not datestyle.startswith("ISO"):
            await self._internal_query("SET DateStyle TO ISO", None)
        if cnx.parameter("IntervalStyle") != "postgres":
            await self._internal_query("SET IntervalStyle TO postgres", None)
        self._backend_pid = int(await self._internal_query("select pg_backend_pid()", None))
        # PgBouncer reports a process id of its own (see raza._prepare).
        self._stmts.pooler = self._backend_pid != int(cnx.backend_pid)

    # ------------------------------------------------------------ closing

    async def close(self) -> None:
        """Closes the connection; closing again does nothing. An operation of another
        task still waiting ends with InterfaceError."""
        self._close_now()

    def _close_now(self) -> None:
        if self._closed:
            return
        self._closed = True
        self._forget_socket()
        try:
            self._cnx.close()
        except (TypeError, _pg.Error):
            pass
        self._wake()

    def _forget_socket(self) -> None:
        self._sock.detach()

    def __del__(self) -> None:
        # A connection dropped without close(): its socket closes with it, and a
        # reader left on that descriptor would be taken for the next one's.
        sock = getattr(self, "_sock", None)
        if sock is not None:
            try:
                sock.detach()
            except Exception:
                pass  # at the interpreter's exit, say, with the loop half gone

    def _wake(self) -> None:
        for fut in list(self._futures):
            if not fut.done():
                fut.set_exception(InterfaceError("the connection is closed"))
        self._wake_listeners()

    def _wake_listeners(self) -> None:
        for fut in list(self._notify_futs):
            if not fut.done():
                fut.set_result(None)

    async def __aenter__(self) -> "AsyncConnection":
        self._check_open()
        return self

    async def __aexit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        try:
            if not self._closed:
                if exc_type is None:
                    await self.commit()
                else:
                    try:
                        await self.rollback()
                    except _pg.Error:
                        pass  # the original exception matters more
        finally:
            await self.close()

    # ------------------------------------------------------------ settings

    async def _set(self, what: str, value: Any) -> None:
        async with self._alock:
            self._check_open()
            self._check_idle(what)
            setattr(self, "_" + what, value)
            self._set_begin()

    async def set_autocommit(self, value: bool) -> None:
        await self._set("autocommit", bool(value))

    async def set_isolation_level(self, value: Union[None, int, str, IsolationLevel]) -> None:
        await self._set("isolation_level", self._level(value))

    async def set_read_only(self, value: Optional[bool]) -> None:
        await self._set("read_only", None if value is None else bool(value))

    # ------------------------------------------------------------ execution

    async def _run(self, ex: Any) -> Any:
        """Steps one exchange to its end and returns its result; on cancellation the
        statement is cancelled on the server and the connection drained first. The
        caller holds the lock."""
        try:
            try:
                await _waiting.run(ex, self._sock, self._futures)
            except asyncio.CancelledError:
                if not self._closed:
                    try:
                        await _waiting.drain(ex, self._cnx, self._sock)
                    except (TypeError, _pg.Error):
                        self._check_lost()
                raise
            return ex.result()
        except _pg.Error as e:
            self._failed(e)
            raise
        except TypeError:
            if self._closed:  # closed by another task meanwhile
                raise InterfaceError("the connection is closed") from None
            raise
        finally:
            self._after_operation()

    def _after_operation(self) -> None:
        """The notifications an operation received go to the queue and the handlers,
        and the notifies() waiting between operations are woken."""
        if self._listening:
            self._take_notifies()
            if self._to_dispatch:
                self._dispatch_notifies()
        if self._notify_futs:
            self._wake_listeners()

    async def _send(self, sql: Any, args: Optional[Sequence[Any]]) -> Any:
        """One statement on the wire; the caller holds the lock."""
        return await self._run(self._start(_pg.start_execute, sql, args, self._adapters))

    async def _prepare(self) -> None:
        """Checks and the adaptation refresh; the caller holds the lock."""
        self._check_open()
        if self._dropped:
            await self._close_dropped()
        if self._adapt_gen != adapt._generation[0]:
            await self._lookup_names()
            self._refresh_adapt()

    async def _lookup_names(self) -> None:
        """The OIDs of loaders registered by type name, looked up through the loop
        so that the refresh finds them cached."""
        if self._status() == _pg.TRANS_INERROR:
            return
        named = {k for m in (adapt.global_map, self.adapters) for k in m.loaders if isinstance(k, str)}
        for name in named - self._type_oids.keys():
            oid = await self._internal_query_locked("select to_regtype($1)::oid", [name])
            self._type_oids[name] = oid

    async def _begin_if_needed(self) -> bool:
        if not self._autocommit and self._status() == TRANS_IDLE:
            await self._send(self._begin, None)
            return True
        return False

    async def _in_transaction(self, ex: Any) -> Any:
        """Runs the exchange, opening the transaction first when needed; the lock is
        held. A statement refused before it was sent takes its BEGIN back."""
        began = await self._begin_if_needed()
        try:
            return await self._run(ex)
        except BaseException as e:
            if began and getattr(e, "sqlstate", None) is None and not self._closed:
                if not isinstance(e, asyncio.CancelledError):
                    try:
                        await self._send("ROLLBACK", None)
                    except _pg.Error:
                        pass
            raise

    async def _execute(
        self, sql: Any, args: Optional[Sequence[Any]], prepare: Optional[bool] = None,
        binary: Optional[bool] = None,
    ) -> Any:
        """Runs one statement (opening the transaction first when needed); a TypedResult,
        or a list of them for a text of several statements."""
        self._refuse_in_stream()
        async with self._alock:
            if self._closed or self._dropped or self._adapt_gen != adapt._generation[0]:
                await self._prepare()
            stmts = self._stmts
            if stmts.stale and self._status() == TRANS_IDLE:
                await self._deallocate_stale()
            several = args is None and _several(sql)
            if several:
                try:
                    ex = _pg.start_query_all(self._cnx, sql)
                except ValueError as e:
                    raise self._unsent(e) from e
            else:
                named = stmts.named(sql, prepare, binary, self._status() == TRANS_IDLE)
                if named is not None or binary is True:
                    return await self._drive(self._run_prepared(sql, args, named, prepare, binary))
                ex = self._start(_pg.start_execute, sql, args, self._adapters)
            try:
                if self._autocommit or self._status() != TRANS_IDLE:
                    res = await self._run(ex)  # no BEGIN to send first
                else:
                    res = await self._in_transaction(ex)
            except ValueError as e:
                if not several:
                    raise
                raise self._unsent(e) from e  # a text of no statement at all, as the sync driver says
            for one in res if type(res) is list else (res,):
                stmts.after(one.command_status)
            return res

    async def _drive(self, gen: Generator[Any, Any, Any]) -> Any:
        """Runs the exchanges a shared generator yields (see _run_prepared); the lock
        is held."""
        try:
            ex = next(gen)
            while True:
                try:
                    res = await self._run(ex)
                except BaseException as e:
                    ex = gen.throw(e)
                else:
                    ex = gen.send(res)
        except StopIteration as stop:
            return stop.value

    async def _deallocate_stale(self) -> None:
        """DEALLOCATEs the forgotten statements in one round trip, between
        transactions only (where an error harms nothing); the lock is held."""
        sql = self._stmts.deallocation()
        if sql is None:
            return
        try:
            await self._run(_pg.start_query(self._cnx, sql))
        except _pg.Error:
            pass  # gone already (DISCARD ALL behind our back)

    async def _executemany(self, sql: Any, seq: Iterable[Sequence[Any]], returning: bool = False) -> Any:
        """The total of the affected rows; with `returning`, each set's TypedResult."""
        self._refuse_in_stream()
        async with self._alock:
            await self._prepare()
            if returning:
                return await self._in_transaction(
                    self._start(_pg.start_executemany_results, sql, seq, self._adapters)
                )
            ex = self._start(_pg.start_executemany, sql, seq, self._adapters)
            return int(await self._in_transaction(ex))

    async def _start_stream(self, sql: Any, args: Optional[Sequence[Any]], token: object) -> tuple[Any, bool]:
        """The core's Stream of a statement, after the implicit BEGIN and the
        clearing of what earlier statements left (a cancel request on its way);
        and whether ending it early cancels it (see Connection._start_stream).
        The caller holds the lock until it ends."""
        await self._prepare()
        cancel = self._autocommit and self._status() == TRANS_IDLE
        stream = self._start(_pg.start_stream, sql, args, self._adapters)
        began = await self._begin_if_needed()
        try:
            await self._run(_pg.start_clear(self._cnx))
        except BaseException as e:
            if began and not self._closed and not isinstance(e, asyncio.CancelledError):
                try:
                    await self._send("ROLLBACK", None)
                except _pg.Error:
                    pass
            raise
        self._streaming = True
        self._stream_task = asyncio.current_task()
        self._stream_token = token
        return stream, cancel

    def _refuse_in_stream(self) -> None:
        """The task that runs a stream() cannot run another statement in its loop:
        it would wait for itself. Other tasks wait for the stream to end."""
        if self._streaming and self._stream_task is asyncio.current_task():
            raise ProgrammingError("a stream() on this connection has not ended")

    async def _stream_next(self, stream: Any) -> Any:
        """The stream's next TypedResult (one row, then the statement's last
        result), None at the end; the lock is held. A cancelled task ends the
        statement first."""
        loop = asyncio.get_running_loop()
        try:
            try:
                while want := stream.step():
                    await self._sock.wait(want, self._futures)
            except asyncio.CancelledError:
                await self._end_stream(stream, True)
                raise
            return stream.take()
        except _pg.Error as e:
            self._failed(e)
            raise
        except TypeError:
            if self._closed:
                raise InterfaceError("the connection is closed") from None
            raise
        finally:
            self._after_operation()

    async def _end_stream(self, stream: Any, cancel: bool) -> None:
        """After the stream's loop, ended or left early; the lock is held."""
        self._streaming = False
        self._stream_task = self._stream_token = None
        if stream.done or self._closed:
            return
        loop = asyncio.get_running_loop()
        try:
            stream.end(cancel)
            while want := stream.step():
                await self._sock.wait(want, self._futures)
            stream.take()
        except (TypeError, _pg.Error):
            self._check_lost()

    async def _internal_query_locked(self, sql: str, args: Optional[Sequence[Any]]) -> Any:
        res = await self._run(self._start(_pg.start_execute, sql, args, None))
        rows = res.fetch(0, 1)
        return rows[0][0] if rows else None

    async def _internal_query(self, sql: str, args: Optional[Sequence[Any]]) -> Any:
        """The first value of a statement of our own: no BEGIN, no user adapters."""
        async with self._alock:
            self._check_open()
            return await self._internal_query_locked(sql, args)

    async def _end(self, sql: str) -> None:
        self._refuse_in_stream()
        async with self._alock:
            self._check_open()
            if self._tx_depth:
                raise ProgrammingError(f"{sql.lower()}() is not allowed inside a transaction() block")
            if self._status() != TRANS_IDLE:
                self._tx_gen += 1
                await self._send(sql, None)
            if self._dropped:
                await self._close_dropped()

    async def _close_dropped(self) -> None:
        """CLOSEs the WITH HOLD cursors left behind, between transactions; the lock is
        held (see Connection._close_dropped)."""
        dropped = self._dropped
        while dropped and not self._closed and self._status() == TRANS_IDLE:
            ident = dropped.pop()
            try:
                await self._send(f"CLOSE {ident}", None)
            except _pg.Error as e:
                if e.sqlstate is None:
                    dropped.append(ident)
                    return

    def register_loader(self, key: int | str, func: Optional[adapt.Loader]) -> None:
        """A loader for this connection only; it takes precedence over a global one.
        A type name is looked up before the next statement (through the loop); a
        name the server does not know is left out."""
        self.adapters.register_loader(key, func)

    async def _close_held_cursors(self) -> None:
        """Closes every WITH HOLD cursor still open on the server (for a pool or
        SQLAlchemy taking the connection back); a CLOSE that fails is ignored."""
        for cur in list(self._held):
            try:
                await cur.close()
            except _pg.Error:
                pass
        if self._dropped and not self._closed:
            async with self._alock:
                await self._close_dropped()

    def _cursor_dropped(self, ident: str) -> None:
        """A WITH HOLD cursor's object was collected: the next operation CLOSEs it."""
        self._dropped.append(ident)

    async def commit(self) -> None:
        """Commits the current transaction (nothing happens when none is open)."""
        await self._end("COMMIT")

    async def rollback(self) -> None:
        """Rolls the current transaction back (nothing happens when none is open)."""
        await self._end("ROLLBACK")

    @overload
    def cursor(
        self, name: None = None, *, row_factory: Optional[RowFactory] = None, binary: Optional[bool] = None
    ) -> "AsyncCursor": ...

    @overload
    def cursor(
        self,
        name: str,
        *,
        row_factory: Optional[RowFactory] = None,
        scrollable: Optional[bool] = None,
        withhold: bool = False,
    ) -> "AsyncServerCursor": ...

    def cursor(
        self,
        name: Optional[str] = None,
        *,
        row_factory: Optional[RowFactory] = None,
        scrollable: Optional[bool] = None,
        withhold: bool = False,
        binary: Optional[bool] = None,
    ) -> "AsyncCursor":
        """A new cursor; with a name, a server-side cursor fetching `itersize` rows
        at a time."""
        from .cursor_async import AsyncCursor, AsyncServerCursor

        self._check_open()
        if name is None:
            return AsyncCursor(self, row_factory=row_factory, binary=binary)
        return AsyncServerCursor(self, name, row_factory=row_factory, scrollable=scrollable, withhold=withhold)

    async def execute(
        self, query: "Query | Composable", params: "Optional[Params]" = None, *,
        prepare: Optional[bool] = None, binary: Optional[bool] = None,
    ) -> "AsyncCursor":
        """Opens a cursor, executes the statement on it and returns the cursor
        (`prepare` and `binary` as for Cursor.execute())."""
        cur = self.cursor()
        return await cur.execute(query, params, prepare=prepare, binary=binary)

    def transaction(
        self, savepoint_name: Optional[str] = None, force_rollback: bool = False
    ) -> "AsyncTransaction":
        """An async context manager around a transaction (a savepoint inside another)."""
        from .transaction_async import AsyncTransaction

        self._check_open()
        return AsyncTransaction(self, savepoint_name, force_rollback)

    async def cancel(self) -> None:
        """Asks the server to cancel the statement running on this connection."""
        cnx = self._live()
        await asyncio.get_running_loop().run_in_executor(None, cnx.cancel)

    # ------------------------------------------------------------ notifications

    def add_notify_handler(self, callback: NotifyHandler) -> None:
        """Calls `callback(notify)` for every notification received, during any
        operation or in notifies(). It is a plain function, called on the loop
        after the operation that received the notification, with the connection
        held: to run a statement from it, start a task (which waits for the
        connection). A handler that raises is logged; nothing fails. Once
        notifies() has been called on the connection, the notifications the
        handlers get are also kept for its next call."""
        self._notify_handlers = (*self._notify_handlers, callback)
        self._listening = True

    def remove_notify_handler(self, callback: NotifyHandler) -> None:
        """Removes a handler added before; ValueError when it is not there."""
        handlers = list(self._notify_handlers)
        handlers.remove(callback)
        self._notify_handlers = tuple(handlers)
        self._listening = bool(self._notify_handlers or self._backlog)

    def _take_notifies(self) -> None:
        """Moves the notifications libpq holds into the connection's queue (once
        notifies() has been used) and to the handlers."""
        try:
            while (got := self._cnx.getnotify()) is not None:
                channel, pid, payload = got
                notify = Notify(channel, payload, pid)
                if self._backlog:
                    self._notifies.append(notify)
                if self._notify_handlers:
                    self._to_dispatch.append(notify)
        except (TypeError, _pg.Error):
            pass

    async def notifies(
        self, *, timeout: Optional[float] = None, stop_after: Optional[int] = None
    ) -> AsyncGenerator[Notify, None]:
        """The notifications of the channels this connection LISTENs to, in the order
        they came (those that came during other statements first). It waits on the
        socket through the loop without holding the connection; it ends after
        `timeout` seconds in all, after `stop_after` notifications, or when the
        connection is closed; OperationalError when the connection is lost."""
        if timeout is not None and timeout < 0:
            raise ValueError("timeout must not be negative")
        if stop_after is not None and stop_after < 1:
            raise ValueError("stop_after must be at least 1")
        self._check_open()
        # From now on every operation keeps the notifications it receives for
        # the next call.
        self._backlog = True
        self._listening = True
        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else loop.time() + timeout
        count = 0
        while True:
            if self._closed:
                if self._broken:
                    raise OperationalError("the connection to the server was lost")
                return
            if not self._notifies:
                async with self._alock:
                    if self._closed:
                        continue
                    try:
                        await _waiting.run(_pg.start_clear(self._cnx), self._sock, self._futures)
                    except (TypeError, _pg.Error):
                        pass
                    self._take_notifies()
                    if self._to_dispatch:
                        self._dispatch_notifies()
                    self._check_lost()
                if self._closed:
                    continue
            if self._notifies:
                yield self._notifies.popleft()
                count += 1
                if stop_after is not None and count >= stop_after:
                    return
                continue
            remaining = None
            if deadline is not None:
                remaining = deadline - loop.time()
                if remaining <= 0:
                    return
            await self._await_input(loop, remaining)

    async def _await_input(self, loop: asyncio.AbstractEventLoop, timeout: Optional[float]) -> None:
        """Waits for the server to send something, or for another task's operation to
        end (it takes the notifications that came with it). The socket's reader wakes
        this wait only while no operation runs: an operation's own wait takes its
        place."""
        fut: asyncio.Future[None] = loop.create_future()
        self._notify_futs.add(fut)
        if not self._alock.locked():
            self._sock.listen(fut)
        try:
            await asyncio.wait_for(asyncio.shield(fut), timeout)
        except asyncio.TimeoutError:
            pass
        except InterfaceError:
            pass  # closed meanwhile: the loop above ends
        finally:
            self._notify_futs.discard(fut)
            self._sock.unlisten(fut)
