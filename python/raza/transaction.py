"""conn.transaction(): a block that commits or rolls back, nesting with savepoints.

The outermost block opens the transaction (BEGIN with the connection's
isolation level and access mode); a block entered while a transaction is
already open, by an outer block or by an earlier statement, works with a
savepoint instead. Raising Rollback inside a block rolls it back quietly.
"""

from __future__ import annotations

from types import TracebackType
from typing import TYPE_CHECKING, Any, Optional

import _pg

from .sql import quote_ident

if TYPE_CHECKING:
    from .connection import Connection


class Rollback(Exception):
    """Raised inside a transaction() block, rolls it back without passing further.

    Rollback(tx) rolls back every block up to and including `tx`."""

    def __init__(self, transaction: Optional["BaseTransaction"] = None) -> None:
        super().__init__(transaction)
        self.transaction = transaction


class BaseTransaction:
    """What the sync and asyncio transaction blocks share: the statements that open
    and end a block, and whether an exception ends it quietly."""

    def __init__(self, conn: Any, savepoint_name: Optional[str], force_rollback: bool) -> None:
        self._conn = conn
        self._savepoint_name = savepoint_name
        self._savepoint: Optional[str] = None  # the quoted name while a savepoint is used
        self.force_rollback = force_rollback
        self._outer = False
        self._entered = False

    @property
    def savepoint_name(self) -> Optional[str]:
        return self._savepoint_name

    def _opening(self) -> str:
        """The statement that opens the block: BEGIN when no transaction is open,
        else a SAVEPOINT. The connection's lock is held."""
        if self._entered:
            raise _pg.ProgrammingError("a transaction block cannot be entered twice")
        conn = self._conn
        if conn._status() == _pg.TRANS_IDLE:
            self._outer = True
            return str(conn._begin)
        if self._savepoint_name is None:
            self._savepoint_name = f"_raza_savepoint_{conn._tx_depth + 1}"
        self._savepoint = quote_ident(self._savepoint_name)
        return f"SAVEPOINT {self._savepoint}"

    def _closing(self, commit: bool) -> list[str]:
        """The statements that end the block."""
        if self._outer:
            self._conn._tx_gen += 1
            return ["COMMIT" if commit else "ROLLBACK"]
        if commit:
            return [f"RELEASE SAVEPOINT {self._savepoint}"]
        return [f"ROLLBACK TO SAVEPOINT {self._savepoint}", f"RELEASE SAVEPOINT {self._savepoint}"]

    def _swallows(self, exc: Optional[BaseException]) -> bool:
        """Whether the exception that rolled the block back ends there."""
        if isinstance(exc, Rollback):
            return exc.transaction is None or exc.transaction is self
        return False

    def __repr__(self) -> str:
        kind = f"savepoint {self._savepoint_name!r}" if self._savepoint else "transaction"
        return f"<raza.{type(self).__name__} {kind} at 0x{id(self):x}>"


class Transaction(BaseTransaction):
    @property
    def connection(self) -> "Connection":
        return self._conn  # type: ignore[no-any-return]

    def __enter__(self) -> "Transaction":
        conn = self._conn
        with conn._lock:
            sql = self._opening()
            if self._outer:
                conn._prepare(False)
            conn._send(sql, None)
            conn._tx_depth += 1
            self._entered = True
        return self

    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> bool:
        conn = self._conn
        with conn._lock:
            conn._tx_depth -= 1
            if conn._closed:
                return False
            if exc_type is None and not self.force_rollback:
                for sql in self._closing(True):
                    conn._send(sql, None)
                return False
            try:
                for sql in self._closing(False):
                    conn._send(sql, None)
            except _pg.Error:
                if exc_type is None:
                    raise
                return False  # the block's own exception says more
            return self._swallows(exc)
