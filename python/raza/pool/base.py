"""What a connection pool of raza decides, whatever way it waits.

The parameters and their checks, the bookkeeping of idle, lent and opening
connections, when to grow, shrink and recycle, the statistics, and what a
returned connection needs before it can be lent again. Nothing here blocks or
does I/O: the threaded pool (sync.py) adds the lock, the waiting and the
background work, and an asyncio pool would add its own over the same base.
Methods named `_..._locked` expect the caller to hold the pool's lock.
"""

from __future__ import annotations

import enum
import itertools
import random
import select
import time
from collections import deque
from collections.abc import Callable
from typing import Any, Optional

import _pg

from ..connection import Connection
from ..rows import RowFactory
from .errors import PoolClosed, PoolTimeout

_TRANS_IDLE = _pg.TRANS_IDLE
_TRANS_INTRANS = _pg.TRANS_INTRANS
_TRANS_INERROR = _pg.TRANS_INERROR

ConnectionCallback = Callable[[Connection], object]

_names = itertools.count(1)

# A connection's lifetime is cut by up to this fraction, at random, so that
# connections opened together are not all closed and reopened together.
_LIFETIME_JITTER = 0.1

# Reconnection: the first retry after this many seconds, each next one after
# twice the delay (with some jitter), and never more than this far apart, so
# that a server that is back is found again soon enough.
RECONNECT_FIRST_DELAY = 1.0
RECONNECT_MAX_DELAY = 30.0

# The longest time between two rounds of maintenance (shrinking, recycling,
# topping up to min_size after a long outage).
MAINTENANCE_MAX_PERIOD = 30.0


class ReturnAction(enum.Enum):
    """What a returned connection needs, read from its state without I/O."""

    KEEP = 0  # idle and open: only the Python-side settings may need restoring
    ROLLBACK = 1  # a transaction is open or failed
    DISCARD = 2  # closed, lost, or busy with a statement or COPY not read to its end


class Slot:
    """A connection the pool owns, with what the pool knows about it: when it
    expires, since when it is idle, and its settings as configured, to which it
    is restored when it comes back."""

    __slots__ = ("conn", "expires", "idle_since", "autocommit", "isolation_level", "read_only",
                 "row_factory", "_poller")

    def __init__(self, conn: Connection, now: float, max_lifetime: float) -> None:
        self.conn = conn
        if max_lifetime:
            self.expires = now + max_lifetime * (1.0 - _LIFETIME_JITTER * random.random())
        else:
            self.expires = float("inf")
        self.idle_since = now
        self.autocommit = conn.autocommit
        self.isolation_level = conn.isolation_level
        self.read_only = conn.read_only
        self.row_factory: RowFactory = conn.row_factory
        self._poller = select.poll()
        self._poller.register(conn._cnx.fileno(), select.POLLIN)

    def readable(self) -> bool:
        """Whether the server sent something to the connection while nothing was
        expected: most often the notice that its backend is being terminated or
        that the server shuts down. One system call, no round trip. Only the
        holder of the slot calls it (a poll object is not shared between threads)."""
        return bool(self._poller.poll(0))

    def unchanged(self) -> bool:
        """Whether the connection is open, idle and has the settings it joined the
        pool with: then it can be lent again as it is."""
        conn = self.conn
        return (
            not conn._closed
            and conn._cnx.transaction() == _TRANS_IDLE
            and conn._autocommit == self.autocommit
            and conn._isolation_level == self.isolation_level
            and conn._read_only == self.read_only
            and conn.row_factory is self.row_factory
            and not conn._tx_depth
        )


class Waiter:
    """A request waiting for a connection. Whoever serves it sets `slot` (or
    `error`) while holding the pool's lock, then calls wake()."""

    __slots__ = ("slot", "error")

    def __init__(self) -> None:
        self.slot: Optional[Slot] = None
        self.error: Optional[BaseException] = None

    def wake(self) -> None:
        raise NotImplementedError


class Attempt:
    """One connection being opened, across its retries: the delays grow from
    RECONNECT_FIRST_DELAY, and the attempt is given up once it has failed for
    longer than reconnect_timeout."""

    __slots__ = ("first_failure", "delay")

    def __init__(self) -> None:
        self.first_failure: Optional[float] = None
        self.delay = RECONNECT_FIRST_DELAY

    def failed(self, now: float, reconnect_timeout: float) -> Optional[float]:
        """After a failure: the delay before the next try, or None to give up."""
        if self.first_failure is None:
            self.first_failure = now
        left = self.first_failure + reconnect_timeout - now
        if left <= 0:
            return None
        delay = min(self.delay * (1.0 + 0.2 * (random.random() - 0.5)), left, RECONNECT_MAX_DELAY)
        self.delay = min(self.delay * 2.0, RECONNECT_MAX_DELAY)
        return delay


def _check_nonnegative(name: str, value: float) -> None:
    if not value >= 0:  # also refuses NaN
        raise ValueError(f"{name} must be zero or more, not {value!r}")


def _sizes(min_size: int, max_size: Optional[int]) -> tuple[int, int]:
    if max_size is None:
        max_size = min_size
    _check_nonnegative("min_size", min_size)
    if max_size < 1:
        raise ValueError(f"max_size must be at least 1, not {max_size!r}")
    if min_size > max_size:
        raise ValueError(f"min_size ({min_size}) must not be greater than max_size ({max_size})")
    return int(min_size), int(max_size)


_COUNTERS = ("requests_num", "requests_queued", "requests_wait_ms", "requests_errors", "returns_bad",
             "connections_num", "connections_ms", "connections_errors", "connections_lost")


class PoolBase:
    """The state and decisions shared by the pools; see the module's docstring."""

    def __init__(
        self,
        conninfo: str = "",
        *,
        min_size: int = 4,
        max_size: Optional[int] = None,
        timeout: float = 30.0,
        max_waiting: int = 0,
        max_lifetime: float = 3600.0,
        max_idle: float = 600.0,
        reconnect_timeout: float = 300.0,
        check: Optional[ConnectionCallback] = None,
        configure: Optional[ConnectionCallback] = None,
        reset: Optional[ConnectionCallback] = None,
        kwargs: Optional[dict[str, Any]] = None,
        name: Optional[str] = None,
    ) -> None:
        self._min_size, self._max_size = _sizes(min_size, max_size)
        for what, value in (("timeout", timeout), ("max_waiting", max_waiting),
                            ("max_lifetime", max_lifetime), ("max_idle", max_idle),
                            ("reconnect_timeout", reconnect_timeout)):
            _check_nonnegative(what, value)
        self.conninfo = conninfo
        self.kwargs: dict[str, Any] = dict(kwargs or {})
        self.name = name if name is not None else f"raza-pool-{next(_names)}"
        self.timeout = float(timeout)
        self.max_waiting = int(max_waiting)
        self.max_lifetime = float(max_lifetime)
        self.max_idle = float(max_idle)
        self.reconnect_timeout = float(reconnect_timeout)
        self._check = check
        self._configure = configure
        self._reset = reset

        self._opened = False
        self._closed = False
        # Idle connections, the most recently returned on the right: checkouts take
        # from the right, so that the ones on the left stay idle and can be closed.
        self._idle: deque[Slot] = deque()
        self._lent: dict[int, Slot] = {}  # by id() of the connection
        self._waiters: deque[Waiter] = deque()
        self._size: int = 0  # idle + lent + being opened
        self._opening: int = 0
        self._last_error: Optional[BaseException] = None  # of the latest failed connection attempt
        self._counters: dict[str, int] = dict.fromkeys(_COUNTERS, 0)

    # ------------------------------------------------------------ properties

    @property
    def min_size(self) -> int:
        return self._min_size

    @property
    def max_size(self) -> int:
        return self._max_size

    @property
    def closed(self) -> bool:
        """True unless the pool is open (before open() and after close())."""
        return not self._opened or self._closed

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<{type(self).__module__}.{type(self).__qualname__} {self.name!r} {state} at 0x{id(self):x}>"

    # ------------------------------------------------------------ statistics

    def get_stats(self) -> dict[str, int]:
        """The pool's figures: its sizes and the number of waiting requests now,
        and the counters since the pool was made or pop_stats() last ran."""
        stats = {
            "pool_min": self._min_size,
            "pool_max": self._max_size,
            "pool_size": self._size,
            "pool_available": len(self._idle),
            "requests_waiting": len(self._waiters),
        }
        stats.update(self._counters)
        return stats

    def pop_stats(self) -> dict[str, int]:
        """get_stats(), then the counters start again from zero."""
        stats = PoolBase.get_stats(self)  # not an override, which may hold a lock already
        self._counters = dict.fromkeys(_COUNTERS, 0)
        return stats

    # ------------------------------------------------------------ decisions

    def _refuse_closed(self) -> None:
        if self._closed:
            raise PoolClosed(f"the pool {self.name!r} is closed")
        if not self._opened:
            raise PoolClosed(f"the pool {self.name!r} is not open yet")

    def _timeout_error(self, timeout: float) -> PoolTimeout:
        msg = f"no connection of the pool {self.name!r} became available within {timeout:g} s"
        if self._last_error is not None:
            msg += f"; the last attempt to connect failed: {self._last_error}"
        return PoolTimeout(msg)

    def _to_open_locked(self) -> int:
        """How many connections to start opening now, already counted in the size:
        enough to reach min_size, and one for every waiting request that no
        connection being opened will serve, never beyond max_size."""
        if self._closed:
            return 0
        want = max(self._min_size - self._size, len(self._waiters) - self._opening)
        n = min(want, self._max_size - self._size)
        if n <= 0:
            return 0
        self._size += n
        self._opening += n
        return n

    def _take_locked(self) -> Optional[Slot]:
        """An idle connection, now lent, or None."""
        if not self._idle:
            return None
        slot = self._idle.pop()
        self._lent[id(slot.conn)] = slot
        return slot

    def _untrack_locked(self, conn: Connection) -> Slot:
        """The slot of a lent connection, no longer lent (ValueError for another one)."""
        slot = self._lent.pop(id(conn), None)
        if slot is None or slot.conn is not conn:
            if slot is not None:
                self._lent[id(conn)] = slot
            raise ValueError(f"the connection {conn!r} was not handed out by the pool {self.name!r}")
        return slot

    def _put_locked(self, slot: Slot, now: float) -> None:
        """Hands a usable connection that nobody holds to the first waiting request,
        or makes it idle."""
        if self._waiters:
            waiter = self._waiters.popleft()
            self._lent[id(slot.conn)] = slot
            waiter.slot = slot
            waiter.wake()
        else:
            slot.idle_since = now
            self._idle.append(slot)

    def _opened_locked(self, slot: Optional[Slot], now: float) -> bool:
        """A connection attempt has ended (slot None: it was given up). True when
        the new connection was taken, False when the caller must close it."""
        self._opening -= 1
        if slot is None or self._closed or self._size > self._max_size:
            self._size -= 1
            return False
        self._last_error = None
        self._put_locked(slot, now)
        return True

    def _keep_locked(self) -> bool:
        """Whether a connection that nobody holds any more stays in the pool; if not,
        it has been counted out and the caller closes it."""
        if self._closed or self._size > self._max_size:
            self._size -= 1
            return False
        return True

    def _fail_waiters_locked(self, error: BaseException) -> None:
        while self._waiters:
            waiter = self._waiters.popleft()
            waiter.error = error
            waiter.wake()

    def _maintain_locked(self, now: float) -> list[Slot]:
        """Takes out the idle connections to close: those past their lifetime, and,
        the least recently used first, those idle for longer than max_idle while
        the pool is larger than min_size. They are counted out already."""
        out: list[Slot] = []
        if self.max_lifetime and any(s.expires <= now for s in self._idle):
            keep: deque[Slot] = deque()
            for s in self._idle:
                (out if s.expires <= now else keep).append(s)
            self._idle = keep
        if self.max_idle:
            idle = self._idle
            while idle and self._size - len(out) > self._min_size and idle[0].idle_since + self.max_idle <= now:
                out.append(idle.popleft())
        self._size -= len(out)
        return out

    def _maintenance_period(self) -> float:
        period = MAINTENANCE_MAX_PERIOD
        if self.max_idle:
            period = min(period, self.max_idle / 2)
        if self.max_lifetime:
            period = min(period, self.max_lifetime / 10)
        return max(period, 0.05)

    def _resize_locked(self, min_size: int, max_size: Optional[int]) -> list[Slot]:
        """New sizes; the idle connections beyond the new max_size are taken out
        (counted out already) for the caller to close."""
        self._min_size, self._max_size = _sizes(min_size, max_size)
        out: list[Slot] = []
        while self._size > self._max_size and self._idle:
            out.append(self._idle.popleft())
            self._size -= 1
        return out

    # ------------------------------------------------------------ returned connections

    @staticmethod
    def _return_action(conn: Connection) -> ReturnAction:
        if conn._closed:
            return ReturnAction.DISCARD
        try:
            status = conn._cnx.transaction()  # libpq's record, no I/O
        except (_pg.Error, TypeError):
            return ReturnAction.DISCARD
        if status == _TRANS_IDLE:
            return ReturnAction.KEEP
        if status == _TRANS_INTRANS or status == _TRANS_INERROR:
            return ReturnAction.ROLLBACK
        return ReturnAction.DISCARD

    @staticmethod
    def _restore_settings(slot: Slot) -> None:
        """Puts back the Python-side settings the connection had when it joined the
        pool (no I/O: raza sends them with each BEGIN). It must be idle."""
        conn = slot.conn
        if conn._autocommit != slot.autocommit:
            conn.autocommit = slot.autocommit
        if conn._isolation_level != slot.isolation_level:
            conn.isolation_level = slot.isolation_level
        if conn._read_only != slot.read_only:
            conn.read_only = slot.read_only
        if conn.row_factory is not slot.row_factory:
            conn.row_factory = slot.row_factory

    @staticmethod
    def _left_idle(conn: Connection) -> bool:
        """Whether a callback of the user's (configure, reset) left the connection
        open and outside any transaction."""
        return PoolBase._return_action(conn) is ReturnAction.KEEP and not conn._tx_depth


def now() -> float:
    return time.monotonic()
