"""Cursors: the client-side Cursor over the TypedResults of its last statement,
and the named ServerCursor.

A Cursor keeps the core's TypedResult of its last statement (one per statement
of a text of several, walked with nextset()) and converts rows out of it only
when they are fetched, a slice at a time; the conversion of every value
happens in the core. stream() hands rows out as they arrive instead. A ServerCursor declares a cursor on the
server and fetches it in batches of `itersize` rows, so memory stays bounded
whatever the size of the result.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator, Sequence
from types import TracebackType
from typing import TYPE_CHECKING, Any, Optional

import _pg
from _pg import ProgrammingError

from .arrow import ArrowMethods
from .placeholders import Params, Query, convert, convert_many
from .rows import RowFactory as RowFactory
from .sql import Composable, as_query, quote_dotted

if TYPE_CHECKING:
    from .connection import Connection
    from .copy import Copy

from ._cursor_base import ITER_SLICE, BaseCursor, BaseServerCursor, _count, _made
from ._cursor_base import Column as Column


class Cursor(ArrowMethods, BaseCursor):
    """A client-side cursor: execute() runs the statement and keeps all its rows in the
    core's result; the fetch methods convert them into Python rows on demand."""

    @property
    def connection(self) -> "Connection":
        return self._conn  # type: ignore[no-any-return]

    # ------------------------------------------------------------ execution

    def execute(
        self, query: Query | Composable, params: Optional[Params] = None, *,
        prepare: Optional[bool] = None, binary: Optional[bool] = None,
    ) -> "Cursor":
        """Executes one statement with %s or %(name)s placeholders; returns the cursor.
        `prepare` True prepares the statement on the server now (even with
        prepare_threshold None), False never, None after prepare_threshold runs;
        `binary` True asks for binary results (as the cursor's `binary`)."""
        conn = self._check()
        sql, args = convert(as_query(query, conn, params), params)
        self._reset()
        self._query = sql
        res = conn._execute(sql, args, prepare, self.binary if binary is None else binary)
        self._set_result(res, conn)
        return self

    def executemany(
        self, query: Query | Composable, params_seq: Iterable[Params], *, returning: bool = False
    ) -> None:
        """Executes the statement once per parameter set, all sets in one pipeline
        (one round trip); rowcount is the total of the affected rows. With
        `returning`, the rows each set returned are kept: the first set's are
        current, nextset() moves to the next."""
        conn = self._check()
        sql, seq = convert_many(as_query(query, conn, params_seq), params_seq)
        self._reset()
        self._query = sql
        if returning:
            self._set_many(conn._executemany(sql, seq, True), conn)
        else:
            self._rowcount = conn._executemany(sql, seq)

    def stream(self, query: Query | Composable, params: Optional[Params] = None) -> Iterator[Any]:
        """The statement's rows one at a time as the server sends them (libpq's
        single-row mode), in bounded memory whatever the size of the result. The
        connection serves nothing else until the loop ends. Leaving the loop
        early ends the statement: cancelled outside a transaction block, read to
        its end and dropped inside one (the transaction stays usable)."""
        conn = self._check()
        sql, args = convert(as_query(query, conn, params), params)
        return self._stream(conn, sql, args)

    def _stream(self, conn: "Connection", sql: Query, args: Any) -> Iterator[Any]:
        with conn._lock:
            self._reset()
            self._query = sql
            stream, cancel = conn._start_stream(sql, args)
            try:
                count = 0
                while (res := conn._stream_next(stream)) is not None:
                    if self._streamed(res, conn):
                        count += 1
                        self._rowcount = count
                        yield self._stream_row(res, conn)
            finally:
                conn._end_stream(stream, cancel)

    def callproc(self, procname: str, params: Optional[Sequence[Any]] = None) -> Optional[Sequence[Any]]:
        """Calls a function as SELECT * FROM procname(...); the function's rows can be
        fetched; returns the parameters unchanged. A dotted name is schema-qualified."""
        n = 0 if params is None else len(params)
        # The name goes through the placeholder translation with the rest: a % in it is doubled.
        name = quote_dotted(procname).replace("%", "%%")
        sql = f"SELECT * FROM {name}({','.join(['%s'] * n)})"
        self.execute(sql, params or ())
        return params

    def nextset(self) -> Optional[bool]:
        """Moves to the result of the next statement of the text (or the next
        parameter set of executemany(returning=True)): True, None when there is none."""
        return self._nextset()

    def setinputsizes(self, sizes: Any) -> None:
        """Accepted and ignored: the types of the values decide."""

    def setoutputsize(self, size: Any, column: Optional[int] = None) -> None:
        """Accepted and ignored."""

    def copy(self, statement: Query | Composable, params: Optional[Params] = None) -> "Copy":
        """A context manager for COPY ... FROM STDIN or COPY ... TO STDOUT. With
        `params`, the placeholders are replaced by the values as SQL literals (the
        server takes no bound parameters in a COPY)."""
        from .copy import Copy, with_params

        conn = self._check()
        statement = as_query(statement, conn, params)
        if not isinstance(statement, (str, bytes)):
            raise ProgrammingError(f"the COPY statement must be a str or bytes, not {type(statement).__name__}")
        if params is not None:
            statement = with_params(conn, statement, params)
        return Copy(self, statement)

    def copy_from(self, file: Any, table: str, sep: str = "\t", null: str = "\\N",
                  size: int = 8192, columns: Optional[Sequence[str]] = None) -> None:
        """Loads the table from a file of COPY text (read `size` characters at a time)."""
        from .copy import copy_from

        copy_from(self, file, table, sep, null, size, columns)

    def copy_to(self, file: Any, table: str, sep: str = "\t", null: str = "\\N",
                columns: Optional[Sequence[str]] = None) -> None:
        """Writes the table as COPY text into the file, row by row."""
        from .copy import copy_to

        copy_to(self, file, table, sep, null, columns)

    def copy_expert(self, sql: Query, file: Any, size: int = 8192) -> None:
        """Runs a COPY statement, reading from or writing to the file as it says."""
        from .copy import copy_expert

        copy_expert(self, sql, file, size)

    fetchone = BaseCursor._fetchone
    fetchmany = BaseCursor._fetchmany
    fetchall = BaseCursor._fetchall
    scroll = BaseCursor._scroll

    def __iter__(self) -> Iterator[Any]:
        res = self._result()
        while self._res is res and self._pos < self._ntuples:
            pos = self._pos
            rows = self._fetch(res, pos, pos + ITER_SLICE)
            for row in rows:
                if self._pos != pos:
                    break  # a fetch or scroll between two rows moved on: slice again from there
                pos += 1
                self._pos = pos
                yield row

    # ------------------------------------------------------------ closing

    def close(self) -> None:
        """Closes the cursor and drops its result; closing again does nothing."""
        self._closed = True
        self._reset()

    def __enter__(self) -> "Cursor":
        return self

    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        self.close()

class ServerCursor(BaseServerCursor, Cursor):
    """A named cursor: DECLARE on execute(), then FETCH FORWARD in batches of `itersize`
    rows (see BaseServerCursor)."""

    def execute(
        self, query: Query | Composable, params: Optional[Params] = None, *,
        prepare: Optional[bool] = None, binary: Optional[bool] = None,
    ) -> "ServerCursor":
        """Declares the cursor for the query and fetches its first batch (a DECLARE
        is never prepared, and the rows come as text: `prepare` and `binary` are
        accepted and ignored)."""
        conn = self._check()
        sql, args = convert(as_query(query, conn, params), params)
        scroll = {None: "", True: " SCROLL", False: " NO SCROLL"}[self._scrollable]
        with conn._lock:
            if self._declared:
                self._close_server()
            self._reset()
            hold = self._withhold or (conn._autocommit and conn._status() == _pg.TRANS_IDLE)
            head = f"DECLARE {self._ident}{scroll} CURSOR{' WITH HOLD' if hold else ''} FOR "
            decl: Query = (head.encode() + sql) if isinstance(sql, bytes) else head + sql
            self._query = decl
            conn._execute(decl, args, False, False)
            self._declared = True
            self._hold = hold
            if hold:
                conn._held.add(self)
            self._tx_gen = conn._tx_gen
            self._loaders = conn._loaders
            self._refill(self.itersize)
        self._rowcount = 0
        return self

    def executemany(
        self, query: Query | Composable, params_seq: Iterable[Params], *, returning: bool = False
    ) -> None:
        raise _pg.NotSupportedError("executemany() is not supported on a named cursor")

    def stream(self, query: Query | Composable, params: Optional[Params] = None) -> Iterator[Any]:
        """A named cursor fetches in batches already: iterate over it instead."""
        raise _pg.NotSupportedError("stream() is not supported on a named cursor")

    def _move(self, sql: str) -> Any:
        """One FETCH or MOVE on the cursor; the connection's lock is held."""
        conn = self._conn
        conn._check_open()
        return conn._send(sql, None)

    def _refill(self, count: Optional[int]) -> None:
        """The next batch from the server (FETCH ALL when count is None)."""
        how = "ALL" if count is None else f"FORWARD {count}"
        res = self._move(f"FETCH {how} FROM {self._ident}")
        self._res = res
        self._bpos = 0
        self._ntuples = res.ntuples
        self._done = count is None or res.ntuples < count

    def _fill(self) -> bool:
        """Whether the batch at hand has a row left, once the next batch of `itersize`
        rows is fetched when it is used up; the connection's lock is held."""
        if self._bpos < self._ntuples:
            return True
        if self._done:
            return False
        self._refill(self.itersize)
        return self._ntuples > 0

    def _result(self) -> Any:
        self._check()
        if not self._declared:
            raise ProgrammingError("no result: execute a statement first")
        return self._res

    def _take(self, count: Optional[int]) -> list[Any]:
        """Up to `count` rows (all with None): the rest of the batch, then one exact FETCH."""
        make = self._maker()  # a factory that fails takes no row
        conn = self._conn
        with conn._lock:
            conn._check_open()
            res, bpos, n = self._res, self._bpos, self._ntuples
            stop = n if count is None else min(n, bpos + count)
            rows: list[Any] = self._load(res, bpos, stop) if stop > bpos else []
            self._bpos = stop
            need = None if count is None else count - len(rows)
            if (need is None or need > 0) and not self._done:
                self._refill(need)
                more = self._load(self._res, 0, None)
                self._bpos = self._ntuples
                rows = rows + more if rows else more
        self._pos += len(rows)
        self._rowcount += len(rows)
        return rows if make is None else _made(make, rows)

    def fetchone(self) -> Any:
        self._result()
        conn = self._conn
        with conn._lock:
            if not self._fill():
                return None
            rows = self._take(1)
        return rows[0] if rows else None

    def fetchmany(self, size: Optional[int] = None) -> list[Any]:
        self._result()
        size = _count(self.arraysize if size is None else size, "the size")
        if size <= 0:
            return []
        return self._take(size)

    def fetchall(self) -> list[Any]:
        self._result()
        return self._take(None)

    def __iter__(self) -> Iterator[Any]:
        self._result()
        conn = self._conn
        query = self._query
        while True:
            self._check()
            if self._query is not query:
                return  # executed again meanwhile: this statement's iteration is over
            with conn._lock:
                if not self._fill():
                    return
                res, bpos = self._res, self._bpos
                conn._check_open()
                rows = self._load(res, bpos, None)
            make = self._maker()
            if make is not None:
                rows = _made(make, rows)
            # The rest of the batch is loaded at once and taken row by row, so that a
            # fetch or scroll between two rows is seen: iteration goes on from there.
            for row in rows:
                if self._bpos != bpos or self._res is not res:
                    break
                bpos += 1
                self._bpos = bpos
                self._pos += 1
                self._rowcount += 1
                yield row

    def scroll(self, value: int, mode: str = "relative") -> None:
        """Moves like Cursor.scroll(); a target outside the batch at hand is reached
        with MOVE ABSOLUTE, backward moves only on cursors the server can scroll."""
        self._result()
        target = self._target(value, mode)
        if target < 0:
            raise IndexError("position out of the result")
        conn = self._conn
        with conn._lock:
            start = self._pos - self._bpos  # row index of the batch's first row
            if start <= target <= start + self._ntuples:
                self._bpos = target - start
                self._pos = target
                return
            # MOVE ABSOLUTE k leaves the cursor on row k (1-based), so the next
            # FETCH returns the row of index k; it counts 1 when row k exists.
            old = start + self._ntuples
            res = self._move(f"MOVE ABSOLUTE {target} IN {self._ident}")
            if target > 0 and res.rowcount != 1:
                if self._scrollable:
                    self._move(f"MOVE ABSOLUTE {old} IN {self._ident}")
                    raise IndexError("position out of the result")
                # Without SCROLL the server cannot go back: the cursor now stands
                # after its last row, and fetching returns nothing.
                self._bpos = self._ntuples = 0
                self._done = True
                raise IndexError("position out of the result")
            self._pos = target
            self._bpos = self._ntuples = 0
            self._done = False

    def _close_server(self) -> None:
        """CLOSE the server's cursor if it still exists; the lock is held."""
        sql = self._lost_to(self._conn)
        if sql is not None:
            self._conn._send(sql, None)

    def close(self) -> None:
        """Closes the server's cursor (when it still exists) and this object."""
        if self._closed:
            return
        conn = self._conn
        try:
            if self._declared:
                with conn._lock:
                    self._close_server()
        finally:
            self._closed = True
            self._reset()
