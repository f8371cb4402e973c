"""What the sync and asyncio cursors share: the results of the last statement
(one per statement of a text, or per parameter set of an executemany with
returning), the description and counts of the current one, row making, and
fetching from a client-side result (all in memory, so nothing here waits on
the server).
"""

from __future__ import annotations

import operator
from typing import Any, NamedTuple, Optional

import _pg
from _pg import InterfaceError, ProgrammingError

from .placeholders import Query
from .rows import RowFactory, RowMaker, tuple_row
from .sql import quote_ident

ITER_SLICE = 1000


class Column(NamedTuple):
    """One entry of cursor.description: the PEP's seven items, also by name."""

    name: str
    type_code: int
    display_size: Optional[int]
    internal_size: Optional[int]
    precision: Optional[int]
    scale: Optional[int]
    null_ok: Optional[bool]


_UNSET: Any = object()


def _load_error(e: Exception) -> "_pg.Error":
    """A loader that raised: the value could not be read."""
    return _pg.DataError(f"a value could not be loaded: {type(e).__name__}: {e}")


def _row_error(e: Exception) -> "_pg.Error":
    return ProgrammingError(f"the row factory raised {type(e).__name__}: {e}")


def _made(make: RowMaker, rows: list[Any]) -> list[Any]:
    try:
        return list(map(make, rows))
    except Exception as e:
        raise _row_error(e) from e


def _count(size: Any, what: str) -> int:
    try:
        return operator.index(size)
    except TypeError:
        raise ProgrammingError(f"{what} must be an int, not {type(size).__name__}") from None


class BaseCursor:
    """What every cursor knows, sync or asyncio: its result, description, rowcount and
    status, the making of rows and the moves within a client-side result. Nothing
    here waits on the server."""

    def __init__(
        self, connection: Any, *, row_factory: Optional[RowFactory] = None, binary: Optional[bool] = None
    ) -> None:
        self._conn = connection
        self._row_factory: RowFactory = row_factory or connection.row_factory
        # True asks for every column in binary (those of types without a binary
        # loader still come as text); False never; None where it is known to work.
        self.binary: Optional[bool] = binary
        self.arraysize = 1
        self._closed = False
        self._query: Optional[Query] = None
        self._res: Any = None
        self._reset()

    def _reset(self) -> None:
        self._res = None
        self._sets: list[Any] = []  # the results after the current one, for nextset()
        self._pos = 0
        self._ntuples = 0
        self._loaders: Optional[dict[int, Any]] = None
        self._make: Any = _UNSET
        self._description: Any = _UNSET
        self._rowcount = -1

    # ------------------------------------------------------------ attributes

    @property
    def closed(self) -> bool:
        return self._closed

    @property
    def row_factory(self) -> RowFactory:
        return self._row_factory

    @row_factory.setter
    def row_factory(self, factory: RowFactory) -> None:
        self._row_factory = factory
        self._make = _UNSET

    @property
    def description(self) -> Optional[list[Column]]:
        """Seven items per column (name, type_code, display_size, internal_size,
        precision, scale, null_ok); None when the last statement returned no rows."""
        if self._description is _UNSET:
            res = self._res
            if res is None or not res.has_rows:
                self._description = None
            else:
                self._description = [Column(*d) for d in res.description()]
        return self._description  # type: ignore[no-any-return]

    @property
    def rowcount(self) -> int:
        """Rows returned or affected by the last statement (the total for executemany());
        -1 when unknown."""
        return self._rowcount

    @property
    def rownumber(self) -> Optional[int]:
        """Index of the next row to fetch, None without a result."""
        return None if self._res is None else self._pos

    @property
    def statusmessage(self) -> Optional[str]:
        """The command status of the last statement, e.g. 'INSERT 0 1'."""
        res = self._res
        return None if res is None else res.command_status

    @property
    def query(self) -> Optional[Query]:
        """The last statement as it was sent: the SQL with $n placeholders."""
        return self._query

    @property
    def lastrowid(self) -> Optional[int]:
        """The OID of the row inserted last, when the table has OIDs; else None."""
        res = self._res
        return None if res is None else res.oid

    def _check(self) -> Any:
        if self._closed:
            raise InterfaceError("the cursor is closed")
        conn = self._conn
        conn._check_open()
        return conn

    def _set_result(self, res: Any, conn: Any) -> None:
        """The result of a statement as the current one; a list of them (a text of
        several statements) makes the first current and keeps the others."""
        if type(res) is list:
            self._sets = res
            res = res.pop(0)
        self._res = res
        self._ntuples = res.ntuples
        self._rowcount = res.rowcount
        self._loaders = conn._loaders

    def _set_many(self, results: list[Any], conn: Any) -> None:
        """The results of executemany(returning=True): the first set current, and
        rowcount the total of the affected rows until nextset() moves on."""
        if not results:
            self._rowcount = 0
            return
        total = sum(max(r.rowcount, 0) for r in results)
        self._set_result(results, conn)
        self._rowcount = total

    def _nextset(self) -> Optional[bool]:
        """Moves to the result of the next statement (or parameter set): True, or None
        when there is none; its rows, description and counts are then current."""
        self._check()
        if not self._sets:
            return None
        self._res = res = self._sets.pop(0)
        self._pos = 0
        self._ntuples = res.ntuples
        self._rowcount = res.rowcount
        self._make = _UNSET
        self._description = _UNSET
        return True

    # ------------------------------------------------------------ fetching

    def _result(self) -> Any:
        self._check()
        res = self._res
        if res is None:
            raise ProgrammingError("no result: execute a statement first")
        if not res.has_rows:
            raise ProgrammingError("the last statement did not return rows")
        return res

    def _maker(self) -> Optional[RowMaker]:
        make = self._make
        if make is _UNSET:
            factory = self._row_factory
            if factory is tuple_row:
                make = None
            else:
                try:
                    make = factory(self)
                except Exception as e:
                    raise _row_error(e) from e
            self._make = make
        return make  # type: ignore[no-any-return]

    def _load(self, res: Any, start: int, stop: Optional[int]) -> list[Any]:
        """Rows start..stop of the result as tuples; the connection's lock is held."""
        try:
            return res.fetch(start, stop, self._loaders)  # type: ignore[no-any-return]
        except _pg.Error:
            raise
        except Exception as e:
            raise _load_error(e) from e

    def _streamed(self, res: Any, conn: Any) -> bool:
        """Takes one result of a stream: True for a row (read it with _stream_row),
        False for the statement's own last result, which sets the cursor's state."""
        self._res = res
        if not res.ntuples:
            self._set_result(res, conn)
            return False
        return True

    def _stream_row(self, res: Any, conn: Any) -> Any:
        """The one row of a stream's result, made by the row factory."""
        self._loaders = conn._loaders
        rows = self._load(res, 0, None)
        make = self._maker()
        return rows[0] if make is None else _made(make, rows)[0]

    def _fetch(self, res: Any, start: int, stop: Optional[int]) -> list[Any]:
        conn = self._conn
        with conn._lock:
            conn._check_open()
            rows = self._load(res, start, stop)
        make = self._maker()
        if make is not None:
            rows = _made(make, rows)
        return rows

    def _fetchone(self) -> Any:
        """The next row, or None after the last."""
        res = self._result()
        pos = self._pos
        if pos >= self._ntuples:
            return None
        rows = self._fetch(res, pos, pos + 1)
        self._pos = pos + 1
        return rows[0]

    def _fetchmany(self, size: Optional[int] = None) -> list[Any]:
        """The next `size` rows (arraysize by default); fewer at the end."""
        res = self._result()
        size = _count(self.arraysize if size is None else size, "the size")
        pos = self._pos
        if size <= 0 or pos >= self._ntuples:
            return []
        rows = self._fetch(res, pos, pos + size)
        self._pos = pos + len(rows)
        return rows

    def _fetchall(self) -> list[Any]:
        """Every remaining row."""
        res = self._result()
        pos = self._pos
        if pos >= self._ntuples:
            return []
        rows = self._fetch(res, pos, None)
        self._pos = self._ntuples
        return rows

    def _scroll(self, value: int, mode: str = "relative") -> None:
        """Moves the position by `value` rows (relative) or to row `value` (absolute);
        IndexError outside the result."""
        self._result()
        target = self._target(value, mode)
        if not 0 <= target < self._ntuples:
            raise IndexError("position out of the result")
        self._pos = target

    def _target(self, value: int, mode: str) -> int:
        """The row index scroll() moves to."""
        value = _count(value, "the scroll value")
        if mode == "relative":
            return self._pos + value
        if mode == "absolute":
            return value
        raise ValueError(f"scroll mode must be 'relative' or 'absolute', not {mode!r}")

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return f"<raza.{type(self).__name__} {state} at 0x{id(self):x}>"


class BaseServerCursor(BaseCursor):
    """A named cursor: DECLARE on execute(), then FETCH FORWARD in batches of `itersize`
    rows. It lives in the transaction that declared it; WITH HOLD (`withhold=True`,
    implied in autocommit mode) lets it outlive the transaction. `scrollable` True
    declares SCROLL (backward moves allowed), False NO SCROLL, None the server's default."""

    def __init__(
        self,
        connection: Any,
        name: str,
        *,
        row_factory: Optional[RowFactory] = None,
        scrollable: Optional[bool] = None,
        withhold: bool = False,
    ) -> None:
        self._name = name
        self._ident = quote_ident(name)
        self._scrollable = scrollable
        self._withhold = withhold
        self.itersize = 2000
        self._declared = False
        self._hold = False
        self._tx_gen = -1
        super().__init__(connection, row_factory=row_factory)

    def _reset(self) -> None:
        super()._reset()
        self._bpos = 0  # index in the current batch of the next row
        self._done = False  # the server has no rows left after the batch

    @property
    def name(self) -> str:
        return self._name

    @property
    def scrollable(self) -> Optional[bool]:
        return self._scrollable

    @property
    def withhold(self) -> bool:
        return self._withhold

    @property
    def rowcount(self) -> int:
        """The rows fetched from this cursor so far."""
        return self._rowcount

    def _declaration(self, sql: Query, hold: bool) -> Query:
        """The DECLARE of this cursor for the statement."""
        scroll = {None: "", True: " SCROLL", False: " NO SCROLL"}[self._scrollable]
        head = f"DECLARE {self._ident}{scroll} CURSOR{' WITH HOLD' if hold else ''} FOR "
        return (head.encode() + sql) if isinstance(sql, bytes) else head + sql

    def _batch(self, res: Any, count: Optional[int]) -> None:
        """A FETCH's result as the batch at hand (count None: FETCH ALL)."""
        self._res = res
        self._bpos = 0
        self._ntuples = res.ntuples
        self._done = count is None or res.ntuples < count

    def _lost_to(self, conn: Any) -> Optional[str]:
        """What closing the cursor takes: the CLOSE to send, or None (the cursor ended
        with its transaction, or waits for the failed one to end). The lock is held."""
        self._declared = False
        conn._held.discard(self)
        if conn._closed:
            return None
        status = conn._status()
        if status == _pg.TRANS_INERROR:
            if self._hold:  # it outlives the failed transaction: CLOSEd after its end
                conn._dropped.append(self._ident)
            return None
        if self._hold or (self._tx_gen == conn._tx_gen and status != _pg.TRANS_IDLE):
            return f"CLOSE {self._ident}"
        return None

    def __del__(self) -> None:
        # A cursor of a transaction ends with it; one WITH HOLD lasts until it is
        # closed or the session ends, so a dropped object must not leave it behind.
        try:
            if self._declared and self._hold and not self._closed:
                self._conn._cursor_dropped(self._ident)
        except BaseException:
            pass
