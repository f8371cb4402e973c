"""Prepared statements, the same for the sync and asyncio connections.

A statement text run `prepare_threshold` times on a connection is prepared on
the server under a name of its own and later run by that name, skipping the
server's parsing and planning; at most `prepared_max` are kept, the least
recently used deallocated first. Once a prepared statement's result columns
have been seen, and every one of them has a binary loader (and no loader of
the user's), it is run with binary results.

What may go wrong is that the server no longer has the statement (DEALLOCATE
or DISCARD ALL, or a pooler that sent the statement to another server), or
that it may no longer run it (a table or the search_path changed its result).
Where the statement can be run again without anything lost or repeated (it
was not inside a transaction, or it was the first statement of a
transaction raza opened for it) it is prepared again and run; otherwise its
error goes up, with a message that says why.

Behind a pooler (found out before the first statement is prepared: PgBouncer
reports a process id of its own, not the server's), statements are run by
name only where a failure can be retried; a pooler that loses them (its
transaction mode) turns preparation off for the connection, with a warning.

The connections drive `BaseConnection._run_prepared()`, a generator that
yields the core's Exchanges to run and is sent their results: it is written
once, and each driver runs the exchanges in its own way of waiting.
"""

from __future__ import annotations

import itertools
import os
import warnings
from collections import OrderedDict
from typing import Any, Optional

import _pg

# Statement names are unique across the connections of every process, so that
# a pooler sharing server connections between clients can never give one
# client a statement of another (42P05 "already exists").
_token = os.urandom(4).hex()
_connections = itertools.count(1)


# DDL seen by any connection of the process, counted: a connection whose
# statements were prepared before the count moved renews them before its next
# statement, so that a table that one connection recreated or altered does not
# fail a transaction on another (the server could only say so inside the
# transaction, which it has failed by then). DDL from other processes still
# shows as that error, which names the cause.
_schema_changes = [0]
_DDL = ("CREATE", "ALTER", "DROP", "COMMENT", "TRUNCATE")


def _new_token() -> None:
    global _token
    _token = os.urandom(4).hex()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_new_token)

# What Exchange.run()/step() take as the statement: (name, None) prepares it
# first, (name, types, columns) runs one prepared before.
Named = tuple[Any, ...]

RETRY = 1
CHANGED = 2


class PreparedStatementWarning(RuntimeWarning):
    """A connection stopped preparing statements: the server (through a pooler)
    did not keep them."""


class Statements:
    """One connection's prepared statements and the counts of the texts not
    prepared yet. Nothing here talks to the server."""

    def __init__(self) -> None:
        self.threshold: Optional[int] = 5
        self.max = 100
        # Text -> (name, parameter types, result column types or None),
        # the most recently used last.
        self.prepared: OrderedDict[Any, Named] = OrderedDict()
        self.seen: dict[Any, int] = {}
        self.stale: list[bytes] = []  # to DEALLOCATE between transactions
        self.pooler: Optional[bool] = None  # None: not found out yet
        self.off = False  # given up on: the server does not keep them
        self._id = next(_connections)
        self._n = 0
        self._schema = _schema_changes[0]

    def named(self, sql: Any, prepare: Optional[bool], binary: Optional[bool], idle: bool) -> Optional[Named]:
        """The statement to run `sql` as: the prepared one, a new one to prepare
        now, or None for the unnamed statement. `idle`: no transaction is open,
        so a failure can be retried."""
        if prepare is False or self.off:
            return None
        if self._schema != _schema_changes[0]:
            self._schema = _schema_changes[0]
            if self.prepared:
                self.forget()
        known = self.prepared.get(sql)
        if known is not None:
            if self.pooler and not idle:
                return None
            self.prepared.move_to_end(sql)
            return known
        if prepare is None:
            if self.threshold is None or self.max <= 0:
                return None
            seen = self.seen.get(sql, 0) + 1
            # binary=True prepares at once: the statement is described anyway.
            if seen < self.threshold and binary is not True:
                if len(self.seen) > 10 * max(self.max, 100):
                    self.seen.clear()
                self.seen[sql] = seen
                return None
        if self.pooler and not idle:
            return None
        self.seen.pop(sql, None)
        # A new name for every attempt: one given up on (cancelled) may exist.
        self._n += 1
        return (f"_raza_{_token}_{self._id}_{self._n}".encode(), None)

    def ran(self, sql: Any, named: Optional[Named], ex: Any) -> None:
        """After the exchange (successful or not): a statement it prepared is kept,
        and the result columns it saw are noted."""
        if named is None:
            return
        if named[1] is None:
            types = ex.prepared()
            if types is None:
                return
            self.prepared[sql] = (named[0], types, ex.columns())
            while len(self.prepared) > max(self.max, 0):
                _, old = self.prepared.popitem(last=False)
                self.stale.append(old[0])
        elif named[2] is None and ex.named:
            columns = ex.columns()
            if columns is not None and self.prepared.get(sql) is named:
                self.prepared[sql] = (named[0], named[1], columns)

    def after(self, status: Optional[str]) -> None:
        """After a statement that dropped the prepared statements (DISCARD ALL,
        DEALLOCATE) or may change what they return (DDL, which every connection
        of the process takes into account): they are forgotten, and those that
        may still exist are deallocated later."""
        if not status:
            return
        if status.startswith(_DDL):
            _schema_changes[0] += 1
            self._schema = _schema_changes[0]
            if self.prepared:
                self.forget()
        elif not self.prepared:
            return
        elif status in ("DISCARD ALL", "DEALLOCATE ALL"):
            self.prepared.clear()
        elif status.startswith("DEALLOCATE"):
            # For a DEALLOCATE of one name, which of them it was is not known:
            # all are renewed.
            self.forget()

    def forget(self) -> None:
        self.stale.extend(named[0] for named in self.prepared.values())
        self.prepared.clear()

    def failed(self, e: BaseException, sql: Any, named: Optional[Named], idle: bool) -> int:
        """What a failure of a named statement calls for: RETRY (it can run again
        with nothing lost), CHANGED (its result changed inside a transaction that
        has failed now), or 0 (the error as it is)."""
        if named is None or not isinstance(e, _pg.Error):
            return 0
        state = getattr(e, "sqlstate", None)
        if state in ("26000", "42P05"):
            # Gone from the server (DEALLOCATE, DISCARD ALL, another server behind a
            # pooler), or a name the server has from before.
            self.prepared.pop(sql, None)
            if self.pooler:
                self.give_up()
            return RETRY if idle else 0
        if state == "0A000" and named[1] is not None:
            # "cached plan must not change result type": ALTER TABLE, a column more
            # under select *, another search_path.
            if self.prepared.pop(sql, None) is not None:
                self.stale.append(named[0])
            return RETRY if idle else CHANGED
        return 0

    def give_up(self) -> None:
        if self.off:
            return
        self.off = True
        self.prepared.clear()
        self.stale.clear()
        self.seen.clear()
        warnings.warn(
            "the server did not keep this connection's prepared statements (a pooler in "
            "transaction mode?): its statements run unprepared from now on",
            PreparedStatementWarning,
            stacklevel=5,
        )

    def deallocation(self) -> Optional[str]:
        """The DEALLOCATEs of the forgotten statements, in one text, or None."""
        names, self.stale = self.stale, []
        if not names or self.off:
            return None
        return "; ".join(f"DEALLOCATE {name.decode()}" for name in names)


def changed_error(e: Any) -> Any:
    """The error of a prepared statement whose result changed inside a transaction:
    its class and diagnostics, a message that says what happened."""
    message = (
        "the result of a prepared statement changed since it was prepared (a table it reads, "
        "or the search_path, changed): the transaction has failed and must be rolled back; "
        f"the statement is prepared again in the next one. The server said: {e}"
    )
    error = type(e)(message)
    error.sqlstate = getattr(e, "sqlstate", None)
    error.diag = getattr(e, "diag", None)
    return error
