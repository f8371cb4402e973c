"""cursor.copy() of the asyncio driver: COPY FROM STDIN and TO STDOUT through the
core's non-blocking COPY steps. Rows are formatted and parsed as the sync
COPY does (copy.format_rows, copy.parse_row, and _copy_binary for a binary
COPY); an exception inside the block,
cancellation included, ends the COPY as failed and leaves the connection idle.
"""

from __future__ import annotations

import asyncio
from collections.abc import AsyncIterator, Sequence
from types import TracebackType
from typing import TYPE_CHECKING, Any, Optional, Union

import _pg
from _pg import ProgrammingError

from . import _waiting
from ._copy_binary import BinaryCopy, is_binary
from .copy import PARSE_BYTES, ROWS_PER_CHUNK, copy_data, format_rows, parse_row

if TYPE_CHECKING:
    from .cursor_async import AsyncCursor

# Bytes handed to libpq per copy_put(): its message length is an int, and
# smaller pieces keep libpq's buffer small.
_PIECE = 1 << 20


class AsyncCopy:
    """One COPY in progress on an AsyncCursor. Writing (FROM STDIN): write_row(),
    write(); reading (TO STDOUT): read(), rows(), async iteration over the data.
    The connection is held for the whole block: other tasks wait for its end."""

    def __init__(self, cursor: "AsyncCursor", statement: Union[str, bytes]) -> None:
        self._cursor = cursor
        self._conn = cursor.connection
        self._statement = statement
        self._writing = False
        self._active = False  # the data phase is going on
        self._rows: list[Sequence[Any]] = []
        self._adapters: Any = None
        self._codec = "utf-8"
        self._binary = BinaryCopy() if is_binary(statement) else None

    def set_types(self, types: Sequence[Union[int, str]]) -> None:
        """The column types of a binary COPY, as type names ("int4", "numeric",
        "text[]") or OIDs: rows are written and read in their binary formats."""
        if self._binary is not None:
            self._binary.set_types(self._conn, types)

    async def __aenter__(self) -> "AsyncCopy":
        conn = self._conn
        await conn._alock.acquire()  # released at the end of the block
        try:
            await conn._prepare()
            began = await conn._begin_if_needed()
            self._adapters = conn._adapters
            self._codec = conn.info.encoding
            try:
                try:
                    ex = _pg.start_copy(conn._cnx, self._statement)
                except ValueError as e:
                    raise conn._unsent(e) from e
                self._writing = bool(await conn._run(ex))
            except BaseException as e:
                if began and getattr(e, "sqlstate", None) is None and not conn._closed:
                    if not isinstance(e, asyncio.CancelledError):
                        try:
                            await conn._send("ROLLBACK", None)
                        except _pg.Error:
                            pass
                raise
            self._cursor._reset()
            self._cursor._query = self._statement
            self._active = True
        except BaseException:
            conn._alock.release()
            raise
        return self

    async def __aexit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        conn = self._conn
        try:
            if self._active and not conn._closed:
                if exc is None:
                    try:
                        await self._finish()
                    except BaseException as e:
                        if self._active:
                            await self._abort(e)
                        raise
                else:
                    await self._abort(exc)
        finally:
            self._active = False
            conn._alock.release()

    def _check(self, writing: bool) -> None:
        if not self._active:
            raise ProgrammingError("the COPY is not in progress")
        self._conn._check_open()
        if writing != self._writing:
            raise ProgrammingError(
                "this COPY is FROM STDIN: write to it" if self._writing else "this COPY is TO STDOUT: read from it"
            )

    async def _wait(self, want: int) -> None:
        conn = self._conn
        await conn._sock.wait(want, conn._futures)

    def _call(self, func: Any, *args: Any) -> Any:
        try:
            return func(self._conn._cnx, *args)
        except _pg.Error as e:
            self._conn._failed(e)
            raise

    # ------------------------------------------------------------ writing

    async def _put(self, data: Union[str, bytes]) -> None:
        if isinstance(data, str):
            data = data.encode(self._codec)
        for start in range(0, len(data), _PIECE) if data else ():
            piece = data[start : start + _PIECE]
            while want := self._call(_pg.copy_put, piece):
                await self._wait(want & (_waiting.READ | _waiting.WRITE))
                if want & _pg.WANT_AGAIN:
                    continue
                while want := self._call(_pg.copy_flush):
                    await self._wait(want)
                break

    async def write_row(self, row: Sequence[Any]) -> None:
        """Adds one row (a sequence of values, written as typed parameters are)."""
        self._check(True)
        if self._binary is not None and self._binary.oids is None:
            self._binary.check_writable()
        rows = self._rows
        rows.append(row)
        if len(rows) >= ROWS_PER_CHUNK:
            await self._flush()

    async def write_rows(self, rows: Any) -> None:
        """Adds many rows, formatted a chunk at a time."""
        self._check(True)
        await self._flush()
        if not isinstance(rows, (list, tuple)):
            rows = list(rows)
        for start in range(0, len(rows), ROWS_PER_CHUNK):
            await self._put(self._format(rows[start : start + ROWS_PER_CHUNK]))

    def _format(self, rows: Sequence[Sequence[Any]]) -> bytes:
        if self._binary is not None:
            return self._binary.format(self._conn, self._adapters, rows)
        return format_rows(self._conn, self._adapters, rows)

    async def _flush(self) -> None:
        rows = self._rows
        if rows:
            try:
                data = self._format(rows)
            finally:
                rows.clear()
            await self._put(data)

    async def write(self, data: Union[str, bytes, bytearray, memoryview]) -> None:
        """Sends COPY data as it is (str in the client encoding)."""
        self._check(True)
        await self._flush()
        await self._put(copy_data(data))

    # ------------------------------------------------------------ reading

    async def read(self) -> bytes:
        """The next chunk of data (one row of text format); b'' at the end."""
        if not self._active and not self._writing:
            return b""
        self._check(False)
        while True:
            got = self._call(_pg.copy_get)
            if got is None:
                await self._end(False)
                return b""
            if isinstance(got, bytes):
                return got
            await self._wait(_waiting.READ)

    async def __aiter__(self) -> AsyncIterator[bytes]:
        while data := await self.read():
            yield data

    async def read_row(self) -> Optional[tuple[Any, ...]]:
        """The next row, None at the end: tuples of str (None for NULL) from a text
        COPY, values of the set_types() types from a binary one."""
        b = self._binary
        if b is None:
            data = await self.read()
            return parse_row(data.decode(self._codec)) if data else None
        b.check_readable()
        while (row := b.take()) is None:
            chunks = await self._read_some()
            if not chunks:
                return None
            b.keep(b.parse(self._conn, b"".join(chunks)))
        return row  # type: ignore[no-any-return]

    async def _read_some(self) -> list[bytes]:
        """The messages that have arrived (about PARSE_BYTES at most), waiting only when
        there are none yet; [] at the end."""
        chunks: list[bytes] = []
        if not self._active:
            return chunks
        self._check(False)
        size = 0
        while size < PARSE_BYTES:
            got = self._call(_pg.copy_get)
            if got is None:
                await self._end(False)
                break
            if isinstance(got, bytes):
                chunks.append(got)
                size += len(got)
            elif chunks:
                break
            else:
                await self._wait(_waiting.READ)
        return chunks

    async def rows(self) -> AsyncIterator[tuple[Any, ...]]:
        """The rows of the COPY, as read_row() gives them."""
        while (row := await self.read_row()) is not None:
            yield row

    # ------------------------------------------------------------ ending

    async def _end(self, writing: bool, reason: Optional[str] = None) -> None:
        """Ends the COPY and reads its results; rowcount is the COPY's count."""
        self._active = False
        res = await self._conn._run(_pg.start_copy_end(self._conn._cnx, reason, writing))
        self._cursor._rowcount = res.rowcount

    async def _finish(self) -> None:
        if self._writing:
            await self._flush()
            if self._binary is not None and (end := self._binary.end()):
                await self._put(end)
            await self._end(True)
        else:
            while await self.read():
                pass

    async def _abort(self, exc: Optional[BaseException]) -> None:
        """Ends the COPY as failed: FROM STDIN with the exception as its reason, TO
        STDOUT cancelled on the server and read to its end."""
        conn = self._conn
        self._active = False
        self._rows.clear()
        try:
            if self._writing:
                reason = f"{type(exc).__name__}: {exc}" if exc is not None else "COPY aborted"
                try:
                    await self._end(True, reason.replace("\0", ""))
                except _pg.Error:
                    pass  # the COPY failed, as asked; the block's exception follows
            else:
                await _waiting.drain(_pg.start_clear(conn._cnx), conn._cnx, conn._sock)
        except (TypeError, _pg.Error):
            conn._check_lost()
