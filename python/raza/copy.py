"""COPY on a cursor: cursor.copy() and the file-based copy_from/copy_to/copy_expert.

Data streams through the core's Source in chunks, so memory stays bounded
whatever the size of the table. Rows given to write_row() are collected a
chunk at a time and formatted into COPY text by the core (the same writer as
inserttable()); rows() parses COPY text lines back into tuples of str. A
binary COPY (FORMAT BINARY in the statement) formats and parses its rows in
the core by the types of set_types() (see _copy_binary). A COPY statement
takes no bound parameters, so copy(sql, params) writes them in as literals.
"""

from __future__ import annotations

import io
import re
from collections.abc import Iterator, Sequence
from types import TracebackType
from typing import TYPE_CHECKING, Any, Optional, Union

import _pg
from _pg import OperationalError, ProgrammingError

from ._copy_binary import BinaryCopy, is_binary
from ._errclass import copy_error
from .placeholders import inline
from .sql import _Renderer, quote_dotted, quote_ident, quote_literal

if TYPE_CHECKING:
    from .connection import Connection
    from .cursor import Cursor
    from .placeholders import Params

_copy_format_rows = _pg.copy_format_rows
_typed_drain = _pg.typed_drain

# Rows formatted per call into the core, and bytes sent per putdata().
ROWS_PER_CHUNK = 1024
# About the bytes of binary COPY data parsed per call into the core.
PARSE_BYTES = 1 << 16

_UNESCAPE = re.compile(r"\\(?:([0-7]{1,3})|x([0-9a-fA-F]{1,2})|(.))", re.S)
_SIMPLE_ESCAPES = {"b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v"}


def _unescape_match(m: "re.Match[str]") -> str:
    if m.group(1):
        return chr(int(m.group(1), 8))
    if m.group(2):
        return chr(int(m.group(2), 16))
    c = m.group(3)
    return _SIMPLE_ESCAPES.get(c, c)


def parse_row(line: str) -> tuple[Optional[str], ...]:
    """One line of COPY text format into a tuple of str (None for \\N)."""
    if line.endswith("\n"):
        line = line[:-1]
    fields = line.split("\t")
    if "\\" not in line:
        return tuple(fields)
    return tuple(None if f == "\\N" else _UNESCAPE.sub(_unescape_match, f) if "\\" in f else f for f in fields)


def format_rows(conn: Any, adapters: Any, rows: Sequence[Sequence[Any]]) -> bytes:
    """COPY text for the rows, for the sync and asyncio COPY alike; a row or value
    that cannot be written raises the DB-API error a parameter would (the COPY is
    then ended as failed)."""
    try:
        return _copy_format_rows(rows, adapters, conn._cnx)
    except _pg.Error:
        raise
    except Exception as e:
        if isinstance(e, ValueError):
            raise _pg.DataError(str(e)) from e
        raise ProgrammingError(f"a row could not be written: {type(e).__name__}: {e}") from e


def copy_data(data: Union[str, bytes, bytearray, memoryview]) -> Union[str, bytes]:
    """The data of write(): str or bytes as they are, other buffers as bytes."""
    if isinstance(data, (bytearray, memoryview)):
        return bytes(data)
    if not isinstance(data, (str, bytes)):  # pyright: ignore[reportUnnecessaryIsInstance]
        raise ProgrammingError(f"write() expects str or bytes, not {type(data).__name__}")
    return data


class Copy:
    """One COPY in progress. Writing (FROM STDIN): write_row(), write(); reading (TO
    STDOUT): read(), iteration over the data chunks, rows(). Leaving the block ends
    the COPY: successfully, or, after an exception, as failed (nothing is stored)."""

    def __init__(self, cursor: "Cursor", statement: Union[str, bytes]) -> None:
        self._cursor = cursor
        self._conn = cursor._conn
        self._statement = statement
        self._src: Any = None
        self._writing = False
        self._finished = False
        self._rows: list[Sequence[Any]] = []
        self._adapters: Any = None
        self._binary = BinaryCopy() if is_binary(statement) else None

    def set_types(self, types: Sequence[Union[int, str]]) -> None:
        """The column types of a binary COPY, as type names ("int4", "numeric",
        "text[]") or OIDs: rows are written and read in their binary formats."""
        if self._binary is not None:
            self._binary.set_types(self._conn, types)

    def __enter__(self) -> "Copy":
        conn = self._conn
        conn._lock.acquire()  # held until the COPY ends: nothing may interleave with it
        try:
            began = conn._prepare(True)
            self._adapters = conn._adapters
            src = conn._cnx.source()
            try:
                self._run(src.execute, self._statement)
            except ValueError as e:
                error = conn._unsent(e)
                if began:
                    conn._undo_begin(error)
                raise error from e
            self._src = src
            self._cursor._reset()
            self._cursor._query = self._statement
            try:
                src.putdata(b"")  # sends nothing; it only fails outside COPY FROM STDIN
                self._writing = True
            except OSError:
                # A COPY TO STDOUT has an empty command status; anything else is not a COPY.
                if src.resulttype != _pg.RESULT_DDL or str(src):
                    self._finished = True
                    raise ProgrammingError("copy() expects a COPY ... FROM STDIN or TO STDOUT statement") from None
        except BaseException:
            try:
                self._settle()
            finally:
                conn._lock.release()
            raise
        return self

    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        try:
            if not self._finished:
                if exc_type is None:
                    try:
                        self._finish()
                    except BaseException as e:
                        # Rows that cannot be formatted, an interrupt: the COPY
                        # still has to end, as failed.
                        if not self._finished:
                            self._abort(e)
                        raise
                else:
                    self._abort(exc)
        finally:
            self._finished = True
            try:
                self._settle()
                self._conn._notified()
            finally:
                self._conn._lock.release()

    def _settle(self) -> None:
        """Reads the server's last messages for the COPY before the lock goes, so that
        the connection's transaction status is true for the next user; lock held."""
        conn = self._conn
        if conn._closed:
            return
        try:
            _typed_drain(conn._cnx)
        except (TypeError, _pg.Error):
            conn._check_lost()

    def _run(self, func: Any, *args: Any) -> Any:
        """A Source call; the core's OSError for a failed COPY becomes the DB-API error
        of its SQLSTATE, with the server's `sqlstate` and `diag`."""
        try:
            return func(*args)
        except OSError as e:
            conn = self._conn
            conn._check_lost()
            if conn._closed and getattr(e, "sqlstate", None) is None:
                raise OperationalError(str(e)) from e
            raise copy_error(e) from e
        except _pg.Error as e:
            self._conn._failed(e)
            raise

    def _check(self, writing: bool) -> Any:
        if self._src is None or self._finished:
            raise ProgrammingError("the COPY is not in progress")
        self._conn._check_open()
        if writing != self._writing:
            raise ProgrammingError(
                "this COPY is FROM STDIN: write to it" if self._writing else "this COPY is TO STDOUT: read from it"
            )
        return self._src

    # ------------------------------------------------------------ writing

    def write_row(self, row: Sequence[Any]) -> None:
        """Adds one row (a sequence of values, formatted as typed_execute would send them)."""
        if self._finished or not self._writing:
            self._check(True)
        if self._binary is not None and self._binary.oids is None:
            self._binary.check_writable()
        rows = self._rows
        rows.append(row)
        if len(rows) >= ROWS_PER_CHUNK:
            self._flush()

    def write_rows(self, rows: Any) -> None:
        """Adds many rows, formatted a chunk at a time."""
        self._flush()
        src = self._check(True)
        if not isinstance(rows, (list, tuple)):
            rows = list(rows)
        for start in range(0, len(rows), ROWS_PER_CHUNK):
            self._run(src.putdata, self._format(rows[start : start + ROWS_PER_CHUNK]))

    def _flush(self) -> None:
        rows = self._rows
        if rows:
            src = self._check(True)
            try:
                data = self._format(rows)
            finally:
                rows.clear()
            self._run(src.putdata, data)

    def _format(self, rows: Sequence[Sequence[Any]]) -> bytes:
        if self._binary is not None:
            return self._binary.format(self._conn, self._adapters, rows)
        return format_rows(self._conn, self._adapters, rows)

    def write(self, data: Union[str, bytes, bytearray, memoryview]) -> None:
        """Sends COPY data as it is (str is encoded in the client encoding)."""
        self._flush()
        src = self._check(True)
        self._run(src.putdata, copy_data(data))

    # ------------------------------------------------------------ reading

    def read(self) -> bytes:
        """The next chunk of data (one row of text format); b'' at the end."""
        if self._finished and not self._writing:
            return b""
        data = self._get(0)
        return b"" if data is None else data

    def _read_text(self) -> Optional[str]:
        return self._get(1)  # type: ignore[no-any-return]

    def _get(self, decode: int) -> Any:
        """The next chunk from the server (decoded to str when `decode`); None at the end."""
        src = self._check(False)
        data = self._run(src.getdata, decode)
        if isinstance(data, int):
            self._ended(data)
            return None
        return data

    def __iter__(self) -> Iterator[bytes]:
        while not self._finished:
            data = self.read()
            if not data:
                return
            yield data

    def read_row(self) -> Optional[tuple[Any, ...]]:
        """The next row, None at the end: tuples of str (None for NULL) from a text
        COPY, values of the set_types() types from a binary one."""
        b = self._binary
        if b is None:
            line = None if self._finished else self._read_text()
            return None if line is None else parse_row(line)
        b.check_readable()
        while (row := b.take()) is None:
            # The server sends a row per message: many are parsed in one call.
            chunks: list[bytes] = []
            size = 0
            while size < PARSE_BYTES and not self._finished:
                data = self._get(0)
                if data is None:
                    break
                chunks.append(data)
                size += len(data)
            if not chunks:
                return None
            b.keep(b.parse(self._conn, b"".join(chunks)))
        return row  # type: ignore[no-any-return]

    def rows(self) -> Iterator[tuple[Any, ...]]:
        """The rows of the COPY, as read_row() gives them."""
        while (row := self.read_row()) is not None:
            yield row

    # ------------------------------------------------------------ ending

    def _ended(self, count: int) -> None:
        self._finished = True
        self._cursor._rowcount = count

    def _finish(self) -> None:
        if self._writing:
            self._flush()
            if self._binary is not None and (end := self._binary.end()):
                self._run(self._src.putdata, end)
            self._ended(self._run(self._src.putdata, None))
        else:
            while self.read():
                pass

    def _abort(self, exc: Optional[BaseException]) -> None:
        self._finished = True
        src = self._src
        if src is None or self._conn._closed:
            return
        try:
            if self._writing:
                self._rows.clear()
                src.putdata(exc if exc is not None else Exception("COPY aborted"))
            else:
                # The server cannot be told to stop sending: cancel, then drain.
                self._conn._cnx.cancel()
                while not isinstance(src.getdata(0), int):
                    pass
        except (OSError, _pg.Error):
            self._conn._check_lost()  # the COPY failed, as asked; the block's exception follows


def with_params(conn: "Connection", statement: Union[str, bytes], params: "Params") -> Union[str, bytes]:
    """The COPY statement with its placeholders replaced by literals, quoted by libpq
    for the connection and written as raza.sql's Literal writes them."""
    render = _Renderer(conn, False)
    encoding = conn.info.encoding if isinstance(statement, bytes) else "utf-8"
    return inline(statement, params, render.literal, encoding)


def _columns(columns: Optional[Sequence[str]]) -> str:
    if columns is None:
        return ""
    if isinstance(columns, str):
        raise ProgrammingError("columns must be a sequence of names, not a str")
    return " (" + ", ".join(quote_ident(c) for c in columns) + ")"


def _options(sep: str, null: str) -> str:
    return f" WITH (FORMAT text, DELIMITER {quote_literal(sep)}, NULL {quote_literal(null)})"


def copy_from(cur: "Cursor", file: Any, table: str, sep: str, null: str, size: int,
              columns: Optional[Sequence[str]]) -> None:
    sql = f"COPY {quote_dotted(table)}{_columns(columns)} FROM STDIN{_options(sep, null)}"
    copy_expert(cur, sql, file, size)


def copy_to(cur: "Cursor", file: Any, table: str, sep: str, null: str,
            columns: Optional[Sequence[str]]) -> None:
    sql = f"COPY {quote_dotted(table)}{_columns(columns)} TO STDOUT{_options(sep, null)}"
    copy_expert(cur, sql, file, 0)


def copy_expert(cur: "Cursor", sql: Union[str, bytes], file: Any, size: int) -> None:
    """Runs the COPY, reading `size` characters at a time from the file into a COPY
    FROM STDIN, or writing a COPY TO STDOUT into it."""
    with cur.copy(sql) as cp:
        if cp._writing:
            _pump_in(cp, file, size)
        else:
            _pump_out(cp, file)


def _pump_in(cp: Copy, file: Any, size: int) -> None:
    read = file.read
    while True:
        data = read(size)
        if not data:
            return
        cp.write(data)


def _pump_out(cp: Copy, file: Any) -> None:
    write = file.write
    if isinstance(file, io.TextIOBase):
        while (line := cp._read_text()) is not None:
            write(line)
    else:
        while data := cp.read():
            write(data)
