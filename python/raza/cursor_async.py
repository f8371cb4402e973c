"""The asyncio cursors: AsyncCursor over one TypedResult, and the named
AsyncServerCursor. What they know and how rows are made is the sync cursors'
(BaseCursor, BaseServerCursor); only the statements are awaited.
"""

from __future__ import annotations

from collections.abc import AsyncIterator, Iterable
from types import TracebackType
from typing import TYPE_CHECKING, Any, Optional

import _pg

from ._cursor_base import ITER_SLICE, BaseCursor, BaseServerCursor, _count, _made
from .placeholders import Params, Query, convert, convert_many
from .sql import Composable, as_query

if TYPE_CHECKING:
    from .connection_async import AsyncConnection
    from .copy_async import AsyncCopy


class AsyncCursor(BaseCursor):
    """A client-side cursor of an AsyncConnection: execute() is awaited and keeps all
    rows in the core's result; fetching converts them on demand (no waiting, but the
    methods are coroutines, as in psycopg)."""

    @property
    def connection(self) -> "AsyncConnection":
        return self._conn  # type: ignore[no-any-return]

    async def execute(
        self, query: Query | Composable, params: Optional[Params] = None, *,
        prepare: Optional[bool] = None, binary: Optional[bool] = None,
    ) -> "AsyncCursor":
        """Executes one statement with %s or %(name)s placeholders; returns the cursor.
        `prepare` True prepares the statement on the server now (even with
        prepare_threshold None), False never, None after prepare_threshold runs;
        `binary` True asks for binary results (as the cursor's `binary`)."""
        conn = self._check()
        sql, args = convert(as_query(query, conn, params), params)
        self._reset()
        self._query = sql
        res = await conn._execute(sql, args, prepare, self.binary if binary is None else binary)
        self._set_result(res, conn)
        return self

    async def executemany(
        self, query: Query | Composable, params_seq: Iterable[Params], *, returning: bool = False
    ) -> None:
        """Executes the statement once per parameter set, all in one pipeline; with
        `returning`, each set's rows are kept for nextset() (as Cursor.executemany())."""
        conn = self._check()
        sql, seq = convert_many(as_query(query, conn, params_seq), params_seq)
        self._reset()
        self._query = sql
        if returning:
            self._set_many(await conn._executemany(sql, seq, True), conn)
        else:
            self._rowcount = await conn._executemany(sql, seq)

    def stream(self, query: Query | Composable, params: Optional[Params] = None) -> AsyncIterator[Any]:
        """The statement's rows one at a time as the server sends them, as
        Cursor.stream(). Leave the loop early inside `async with
        contextlib.aclosing(...)` to end the statement at once; otherwise it ends
        as soon as the loop lets the iterator go (the next statement waits for it)."""
        conn = self._check()
        sql, args = convert(as_query(query, conn, params), params)
        conn._refuse_in_stream()
        token = object()
        return _AsyncRows(self._stream(conn, sql, args, token), conn, token)

    async def _stream(self, conn: Any, sql: Query, args: Any, token: object) -> AsyncIterator[Any]:
        async with conn._alock:
            self._reset()
            self._query = sql
            stream, cancel = await conn._start_stream(sql, args, token)
            try:
                count = 0
                while (res := await conn._stream_next(stream)) is not None:
                    if self._streamed(res, conn):
                        count += 1
                        self._rowcount = count
                        yield self._stream_row(res, conn)
            finally:
                await conn._end_stream(stream, cancel)

    def nextset(self) -> Optional[bool]:
        """Moves to the result of the next statement (or parameter set): True, None
        when there is none. Nothing is awaited (as in psycopg): the results are here."""
        return self._nextset()

    def copy(self, statement: Query | Composable, params: Optional[Params] = None) -> "AsyncCopy":
        """An async context manager for COPY ... FROM STDIN or COPY ... TO STDOUT."""
        from .copy import with_params
        from .copy_async import AsyncCopy

        conn = self._check()
        statement = as_query(statement, conn, params)
        if not isinstance(statement, (str, bytes)):
            raise _pg.ProgrammingError(
                f"the COPY statement must be a str or bytes, not {type(statement).__name__}"
            )
        if params is not None:
            statement = with_params(conn, statement, params)
        return AsyncCopy(self, statement)

    async def fetchone(self) -> Any:
        """The next row, or None after the last."""
        return self._fetchone()

    async def fetchmany(self, size: Optional[int] = None) -> list[Any]:
        """The next `size` rows (arraysize by default); fewer at the end."""
        return self._fetchmany(size)

    async def fetchall(self) -> list[Any]:
        """Every remaining row."""
        return self._fetchall()

    async def scroll(self, value: int, mode: str = "relative") -> None:
        """Moves the position within the result, as Cursor.scroll()."""
        self._scroll(value, mode)

    async def __aiter__(self) -> AsyncIterator[Any]:
        res = self._result()
        while self._res is res and self._pos < self._ntuples:
            pos = self._pos
            rows = self._fetch(res, pos, pos + ITER_SLICE)
            for row in rows:
                if self._pos != pos:
                    break  # a fetch or scroll between two rows moved on
                pos += 1
                self._pos = pos
                yield row

    async def close(self) -> None:
        """Closes the cursor and drops its result."""
        self._closed = True
        self._reset()

    async def __aenter__(self) -> "AsyncCursor":
        return self

    async def __aexit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        await self.close()


class _AsyncRows:
    """The async iterator of AsyncCursor.stream(), around the generator that runs
    the stream. An async generator left by `break` is closed later, by a task
    of the loop's; once this object goes (the loop let it go), the task that
    ran the loop may run statements again: they wait for that closing."""

    __slots__ = ("_gen", "_conn", "_token")

    def __init__(self, gen: AsyncIterator[Any], conn: Any, token: object) -> None:
        self._gen = gen
        self._conn = conn
        self._token = token  # not this object: the generator holds no reference to it

    def __aiter__(self) -> "_AsyncRows":
        return self

    def __anext__(self) -> Any:
        return self._gen.__anext__()

    async def aclose(self) -> None:
        await self._gen.aclose()  # type: ignore[attr-defined]

    def __del__(self) -> None:
        conn = self._conn
        if conn._stream_token is self._token:
            conn._stream_task = None


class AsyncServerCursor(BaseServerCursor, AsyncCursor):
    """A named cursor of an AsyncConnection: DECLARE on execute(), then FETCH FORWARD
    in batches of `itersize` rows (see BaseServerCursor)."""

    async def execute(
        self, query: Query | Composable, params: Optional[Params] = None, *,
        prepare: Optional[bool] = None, binary: Optional[bool] = None,
    ) -> "AsyncServerCursor":
        """Declares the cursor for the query and fetches its first batch (a DECLARE
        is never prepared, and the rows come as text: `prepare` and `binary` are
        accepted and ignored)."""
        conn = self._check()
        sql, args = convert(as_query(query, conn, params), params)
        if self._declared:
            await self._close_server()
        self._reset()
        hold = self._withhold or (conn._autocommit and conn._status() == _pg.TRANS_IDLE)
        decl = self._declaration(sql, hold)
        self._query = decl
        await conn._execute(decl, args, False, False)
        self._declared = True
        self._hold = hold
        if hold:
            conn._held.add(self)
        self._tx_gen = conn._tx_gen
        self._loaders = conn._loaders
        await self._refill(self.itersize)
        self._rowcount = 0
        return self

    async def executemany(
        self, query: Query | Composable, params_seq: Iterable[Params], *, returning: bool = False
    ) -> None:
        raise _pg.NotSupportedError("executemany() is not supported on a named cursor")

    def stream(self, query: Query | Composable, params: Optional[Params] = None) -> AsyncIterator[Any]:
        """A named cursor fetches in batches already: iterate over it instead."""
        raise _pg.NotSupportedError("stream() is not supported on a named cursor")

    async def _move(self, sql: str) -> Any:
        conn = self._conn
        async with conn._alock:
            conn._check_open()
            return await conn._send(sql, None)

    async def _refill(self, count: Optional[int]) -> None:
        how = "ALL" if count is None else f"FORWARD {count}"
        self._batch(await self._move(f"FETCH {how} FROM {self._ident}"), count)

    def _result(self) -> Any:
        self._check()
        if not self._declared:
            raise _pg.ProgrammingError("no result: execute a statement first")
        return self._res

    async def _take(self, count: Optional[int]) -> list[Any]:
        """Up to `count` rows (all with None): the rest of the batch, then one exact FETCH."""
        make = self._maker()
        self._conn._check_open()
        res, bpos, n = self._res, self._bpos, self._ntuples
        stop = n if count is None else min(n, bpos + count)
        rows: list[Any] = self._load(res, bpos, stop) if stop > bpos else []
        self._bpos = stop
        need = None if count is None else count - len(rows)
        if (need is None or need > 0) and not self._done:
            await self._refill(need)
            more = self._load(self._res, 0, None)
            self._bpos = self._ntuples
            rows = rows + more if rows else more
        self._pos += len(rows)
        self._rowcount += len(rows)
        return rows if make is None else _made(make, rows)

    async def _fill(self) -> bool:
        if self._bpos < self._ntuples:
            return True
        if self._done:
            return False
        await self._refill(self.itersize)
        return self._ntuples > 0

    async def fetchone(self) -> Any:
        self._result()
        if not await self._fill():
            return None
        rows = await self._take(1)
        return rows[0] if rows else None

    async def fetchmany(self, size: Optional[int] = None) -> list[Any]:
        self._result()
        size = _count(self.arraysize if size is None else size, "the size")
        if size <= 0:
            return []
        return await self._take(size)

    async def fetchall(self) -> list[Any]:
        self._result()
        return await self._take(None)

    async def __aiter__(self) -> AsyncIterator[Any]:
        self._result()
        query = self._query
        while True:
            self._check()
            if self._query is not query or not await self._fill():
                return
            res, bpos = self._res, self._bpos
            rows = self._load(res, bpos, None)
            make = self._maker()
            if make is not None:
                rows = _made(make, rows)
            for row in rows:
                if self._bpos != bpos or self._res is not res:
                    break
                bpos += 1
                self._bpos = bpos
                self._pos += 1
                self._rowcount += 1
                yield row

    async def scroll(self, value: int, mode: str = "relative") -> None:
        """Moves like ServerCursor.scroll()."""
        self._result()
        target = self._target(value, mode)
        if target < 0:
            raise IndexError("position out of the result")
        start = self._pos - self._bpos
        if start <= target <= start + self._ntuples:
            self._bpos = target - start
            self._pos = target
            return
        old = start + self._ntuples
        res = await self._move(f"MOVE ABSOLUTE {target} IN {self._ident}")
        if target > 0 and res.rowcount != 1:
            if self._scrollable:
                await self._move(f"MOVE ABSOLUTE {old} IN {self._ident}")
                raise IndexError("position out of the result")
            self._bpos = self._ntuples = 0
            self._done = True
            raise IndexError("position out of the result")
        self._pos = target
        self._bpos = self._ntuples = 0
        self._done = False

    async def _close_server(self) -> None:
        conn = self._conn
        async with conn._alock:
            sql = self._lost_to(conn)
            if sql is not None:
                await conn._send(sql, None)

    async def close(self) -> None:
        """Closes the server's cursor (when it still exists) and this object."""
        if self._closed:
            return
        try:
            if self._declared:
                await self._close_server()
        finally:
            self._closed = True
            self._reset()
