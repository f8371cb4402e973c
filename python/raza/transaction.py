"""conn.transaction(): a block that commits or rolls back, nesting with savepoints.

The outermost block opens the transaction (BEGIN with the connection's
isolation level and access mode); a block entered while a transaction is
already open, by an outer block or by an earlier statement, works with a
savepoint instead. Raising Rollback inside a block rolls it back quietly.
"""

from __future__ import annotations

from types import TracebackType
from typing import TYPE_CHECKING, Optional

import _pg

from .sql import quote_ident

if TYPE_CHECKING:
    from .connection import Connection


class Rollback(Exception):
    """Raised inside a transaction() block, rolls it back without passing further.

    Rollback(tx) rolls back every block up to and including `tx`."""

    def __init__(self, transaction: Optional["Transaction"] = None) -> None:
        super().__init__(transaction)
        self.transaction = transaction


class Transaction:
    def __init__(self, conn: "Connection", savepoint_name: Optional[str], force_rollback: bool) -> None:
        self._conn = conn
        self._savepoint_name = savepoint_name
        self._savepoint: Optional[str] = None  # the quoted name while a savepoint is used
        self.force_rollback = force_rollback
        self._outer = False
        self._entered = False

    @property
    def connection(self) -> "Connection":
        return self._conn

    @property
    def savepoint_name(self) -> Optional[str]:
        return self._savepoint_name

    def __enter__(self) -> "Transaction":
        if self._entered:
            raise _pg.ProgrammingError("a transaction block cannot be entered twice")
        conn = self._conn
        with conn._lock:
            if conn._status() == _pg.TRANS_IDLE:
                self._outer = True
                conn._prepare(False)
                conn._send(conn._begin, None)
            else:
                if self._savepoint_name is None:
                    self._savepoint_name = f"_raza_savepoint_{conn._tx_depth + 1}"
                self._savepoint = quote_ident(self._savepoint_name)
                conn._send(f"SAVEPOINT {self._savepoint}", None)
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
                self._commit()
                return False
            try:
                self._rollback()
            except _pg.Error:
                if exc_type is None:
                    raise
                return False  # the block's own exception says more
            if isinstance(exc, Rollback):
                return exc.transaction is None or exc.transaction is self
            return False

    def _commit(self) -> None:
        conn = self._conn
        if self._outer:
            conn._tx_gen += 1
            conn._send("COMMIT", None)
        else:
            conn._send(f"RELEASE SAVEPOINT {self._savepoint}", None)

    def _rollback(self) -> None:
        conn = self._conn
        if self._outer:
            conn._tx_gen += 1
            conn._send("ROLLBACK", None)
        else:
            conn._send(f"ROLLBACK TO SAVEPOINT {self._savepoint}", None)
            conn._send(f"RELEASE SAVEPOINT {self._savepoint}", None)

    def __repr__(self) -> str:
        kind = f"savepoint {self._savepoint_name!r}" if self._savepoint else "transaction"
        return f"<raza.Transaction {kind} at 0x{id(self):x}>"
