"""What a connection pool of raza decides, whatever way it waits.

The parameters and their checks, the bookkeeping of idle, lent and opening
connections, when to grow, shrink and recycle, the statistics, and what a
returned connection needs before it can be lent again. Nothing here blocks or
waits: the operations that talk to a connection (lending, giving back,
opening, checking, maintenance) are written once, as generators that yield
each call they need made (a rollback, a check, a user's callback, a close) and
receive its result. The threaded pool (sync.py) makes those calls as they
are; the asyncio pool (aio.py) awaits them. Each pool adds its lock (a
real one for threads, none for the loop), its waiting and its background work.
Methods named `_..._locked` expect the caller to hold the pool's lock, and no
generator yields while holding it.
"""

from __future__ import annotations

import enum
import functools
import itertools
import logging
import random
import select
import time
from collections import deque
from collections.abc import Callable, Generator
from contextlib import AbstractContextManager
from typing import Any, Generic, Optional, TypeVar

import _pg

from .._conn_base import BaseConnection
from ..connection import Connection
from ..connection_async import AsyncConnection
from ..rows import RowFactory
from .errors import PoolClosed, PoolTimeout, TooManyRequests

logger = logging.getLogger("raza.pool")

_TRANS_IDLE = _pg.TRANS_IDLE
_TRANS_INTRANS = _pg.TRANS_INTRANS
_TRANS_INERROR = _pg.TRANS_INERROR

# The connections of the two pools; what the base reads of them is BaseConnection's.
ConnT = TypeVar("ConnT", Connection, AsyncConnection)

# A call the pool's runner makes for a generator: the sync pool calls it, the
# asyncio pool awaits what it returns.
Call = Callable[[], Any]
T = TypeVar("T")
Steps = Generator[Call, Any, T]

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


class Slot(Generic[ConnT]):
    """A connection the pool owns, with what the pool knows about it: when it
    expires, since when it is idle, and its settings as configured, to which it
    is restored when it comes back."""

    __slots__ = ("conn", "expires", "idle_since", "autocommit", "isolation_level", "read_only",
                 "row_factory", "_poller")

    def __init__(self, conn: ConnT, now: float, max_lifetime: float) -> None:
        self.conn: ConnT = conn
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


class Waiter(Generic[ConnT]):
    """A request waiting for a connection. Whoever serves it sets `slot` (or
    `error`) while holding the pool's lock, then calls wake(); wait(timeout)
    returns when woken or after `timeout` seconds (a call the pool's runner
    makes: it blocks in the sync pool, it is awaited in the asyncio one)."""

    __slots__ = ("slot", "error")

    def __init__(self) -> None:
        self.slot: Optional[Slot[ConnT]] = None
        self.error: Optional[BaseException] = None

    def wake(self) -> None:
        raise NotImplementedError

    def wait(self, timeout: float) -> Any:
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


class PoolBase(Generic[ConnT]):
    """The state and decisions shared by the pools; see the module's docstring."""

    # What each pool provides: its lock, its waiters, its way of connecting and
    # of running work in the background.
    _lock: AbstractContextManager[Any]

    def _new_waiter(self) -> Waiter[ConnT]:
        raise NotImplementedError

    def _connect_call(self) -> Call:
        """The call that opens a new connection (its result: the connection)."""
        raise NotImplementedError

    def _spawn(self, steps: Callable[[], Steps[None]]) -> None:
        """Runs the generator `steps()` makes on the pool's background workers."""
        raise NotImplementedError

    def _schedule(self, delay: float, steps: Callable[[], Steps[None]]) -> None:
        """As _spawn(), `delay` seconds from now (never once the pool is closed)."""
        raise NotImplementedError

    def _notify_filled(self) -> None:
        """A connection has opened (or the pool closed): wake wait(). Called under the lock."""

    @staticmethod
    def check_connection(conn: Any) -> Any:
        raise NotImplementedError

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
        check: Optional[Callable[[ConnT], Any]] = None,
        configure: Optional[Callable[[ConnT], Any]] = None,
        reset: Optional[Callable[[ConnT], Any]] = None,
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
        self._check: Optional[Callable[[ConnT], Any]] = check
        self._configure: Optional[Callable[[ConnT], Any]] = configure
        self._reset: Optional[Callable[[ConnT], Any]] = reset

        self._opened = False
        self._closed = False
        # Idle connections, the most recently returned on the right: checkouts take
        # from the right, so that the ones on the left stay idle and can be closed.
        self._idle: deque[Slot[ConnT]] = deque()
        self._lent: dict[int, Slot[ConnT]] = {}  # by id() of the connection
        self._waiters: deque[Waiter[ConnT]] = deque()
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

    def _take_locked(self) -> Optional[Slot[ConnT]]:
        """An idle connection, now lent, or None."""
        if not self._idle:
            return None
        slot = self._idle.pop()
        self._lent[id(slot.conn)] = slot
        return slot

    def _untrack_locked(self, conn: ConnT) -> Slot[ConnT]:
        """The slot of a lent connection, no longer lent (ValueError for another one)."""
        slot = self._lent.pop(id(conn), None)
        if slot is None or slot.conn is not conn:
            if slot is not None:
                self._lent[id(conn)] = slot
            raise ValueError(f"the connection {conn!r} was not handed out by the pool {self.name!r}")
        return slot

    def _put_locked(self, slot: Slot[ConnT], now: float) -> None:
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

    def _opened_locked(self, slot: Optional[Slot[ConnT]], now: float) -> bool:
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

    def _maintain_locked(self, now: float) -> list[Slot[ConnT]]:
        """Takes out the idle connections to close: those past their lifetime, and,
        the least recently used first, those idle for longer than max_idle while
        the pool is larger than min_size. They are counted out already."""
        out: list[Slot[ConnT]] = []
        if self.max_lifetime and any(s.expires <= now for s in self._idle):
            keep: deque[Slot[ConnT]] = deque()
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

    def _resize_locked(self, min_size: int, max_size: Optional[int]) -> list[Slot[ConnT]]:
        """New sizes; the idle connections beyond the new max_size are taken out
        (counted out already) for the caller to close."""
        self._min_size, self._max_size = _sizes(min_size, max_size)
        out: list[Slot[ConnT]] = []
        while self._size > self._max_size and self._idle:
            out.append(self._idle.popleft())
            self._size -= 1
        return out

    def _open_locked(self) -> int:
        """Marks the pool open; how many connections to start opening (nothing
        happens, and 0 is returned, for a pool open already)."""
        if self._closed:
            raise PoolClosed(f"the pool {self.name!r} is closed and cannot be opened again")
        if self._opened:
            return 0
        self._opened = True
        return self._to_open_locked()

    def _close_locked(self) -> Optional[list[Slot[ConnT]]]:
        """Marks the pool closed and fails the waiting requests; the idle connections,
        counted out, for the caller to close (None when it was closed already)."""
        if self._closed:
            return None
        self._closed = True
        idle = list(self._idle)
        self._idle.clear()
        self._size -= len(idle)
        self._fail_waiters_locked(PoolClosed(f"the pool {self.name!r} is closed"))
        self._notify_filled()
        return idle

    def _filled_locked(self) -> bool:
        return len(self._idle) + len(self._lent) >= self._min_size

    def _unfilled_error(self, timeout: float) -> PoolTimeout:
        msg = (f"the pool {self.name!r} has {len(self._idle) + len(self._lent)} of its "
               f"{self._min_size} connections after {timeout:g} s")
        if self._last_error is not None:
            msg += f"; the last attempt to connect failed: {self._last_error}"
        return PoolTimeout(msg)

    # ------------------------------------------------------------ returned connections

    @staticmethod
    def _return_action(conn: BaseConnection) -> ReturnAction:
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
    def _restore_settings(slot: Slot[ConnT]) -> None:
        """Puts back the Python-side settings the connection had when it joined the
        pool. No I/O: raza sends them with each BEGIN, so restoring them is writing
        the connection's own fields, as its setters do once they have found it idle
        (which the caller has made sure of, and no one else holds it)."""
        conn = slot.conn
        conn._autocommit = slot.autocommit
        if conn._isolation_level != slot.isolation_level or conn._read_only != slot.read_only:
            conn._isolation_level = slot.isolation_level
            conn._read_only = slot.read_only
            conn._set_begin()
        if conn.row_factory is not slot.row_factory:
            conn.row_factory = slot.row_factory

    @staticmethod
    def _left_idle(conn: BaseConnection) -> bool:
        """Whether a callback of the user's (configure, reset) left the connection
        open and outside any transaction."""
        return PoolBase._return_action(conn) is ReturnAction.KEEP and not conn._tx_depth

    # ------------------------------------------------------------ the operations, as generators

    def _getconn_steps(self, timeout: Optional[float]) -> Steps[ConnT]:
        """A connection for the caller alone: an idle one, or, after waiting up to
        `timeout` seconds (None: the pool's), one returned or opened meanwhile.
        One that fails its checkout check is discarded and the request goes on."""
        if timeout is None:
            timeout = self.timeout
        deadline = 0.0
        counted = False
        while True:
            with self._lock:
                self._refuse_closed()
                if not counted:
                    self._counters["requests_num"] += 1
                    counted = True
                slot = self._take_locked()
                waiter: Optional[Waiter[ConnT]] = None
                n = 0
                if slot is None:
                    if self.max_waiting and len(self._waiters) >= self.max_waiting:
                        self._counters["requests_errors"] += 1
                        raise TooManyRequests(
                            f"the pool {self.name!r} already has {len(self._waiters)} requests waiting")
                    waiter = self._new_waiter()
                    self._waiters.append(waiter)
                    n = self._to_open_locked()
            if slot is None:
                assert waiter is not None
                self._start_opening(n)
                if not deadline:
                    deadline = now() + timeout
                slot = yield from self._wait_steps(waiter, deadline, timeout)
            try:
                usable = yield from self._usable_steps(slot)
            except BaseException:
                # Interrupted (cancelled) during its check: closed, not lost.
                yield from self._discard_steps(slot)
                raise
            if usable:
                return slot.conn
            yield from self._discard_steps(slot, count="connections_lost")

    def _wait_steps(self, waiter: Waiter[ConnT], deadline: float, timeout: float) -> Steps[Slot[ConnT]]:
        start = now()
        try:
            yield functools.partial(waiter.wait, deadline - start)
        except BaseException:
            # Interrupted (KeyboardInterrupt, a cancelled task): a connection
            # handed over meanwhile goes back.
            with self._lock:
                slot = waiter.slot
                if slot is None and waiter.error is None:
                    self._waiters.remove(waiter)
            if slot is not None:
                yield from self._putconn_steps(slot.conn)
            raise
        with self._lock:
            self._counters["requests_queued"] += 1
            self._counters["requests_wait_ms"] += int((now() - start) * 1000)
            slot, error = waiter.slot, waiter.error
            if slot is None and error is None:
                self._waiters.remove(waiter)
                self._counters["requests_errors"] += 1
        if error is not None:
            raise error
        if slot is None:
            raise self._timeout_error(timeout)
        return slot

    def _usable_steps(self, slot: Slot[ConnT]) -> Steps[bool]:
        """The checks at checkout: `check` when set; otherwise a connection the
        server has written to while it was idle (a terminated backend, a shutdown)
        is tested before anyone gets it."""
        conn = slot.conn
        test = self._check
        if test is None:
            try:
                if not slot.readable():
                    return True
            except (_pg.Error, TypeError, OSError, ValueError):
                return False
            test = self.check_connection
        try:
            yield functools.partial(test, conn)
        except Exception as e:
            logger.info("pool %r: a connection failed its check and is discarded: %s", self.name, e)
            return False
        return not conn._closed

    def _putconn_steps(self, conn: ConnT) -> Steps[None]:
        """Takes back a lent connection, clean (an open transaction rolled back, the
        settings restored, `reset` run) or closed and replaced."""
        t = now()
        with self._lock:
            slot = self._untrack_locked(conn)
            closed = self._closed
            # The usual case, settled under the one lock: back as it was lent.
            if not closed and self._reset is None and slot.expires > t \
                    and self._size <= self._max_size and slot.unchanged():
                self._put_locked(slot, t)
                return
        if closed:
            with self._lock:
                self._size -= 1
            yield conn.close
            return
        try:
            clean = yield from self._clean_steps(slot)
        except BaseException:
            yield from self._discard_steps(slot, count="returns_bad", lent=False)
            raise
        if not clean:
            yield from self._discard_steps(slot, count="returns_bad", lent=False)
        elif slot.expires <= now():
            yield from self._discard_steps(slot, lent=False)  # recycled: replaced by a new one
        else:
            with self._lock:
                keep = self._keep_locked()
                if keep:
                    self._put_locked(slot, now())
            if not keep:
                yield conn.close

    def _give_back_steps(self, conn: ConnT, failed: bool) -> Steps[None]:
        """The end of a `connection()` block: commit, or roll back when the block
        failed, then give the connection back."""
        try:
            if not conn._closed:
                if not failed:
                    yield conn.commit
                else:
                    try:
                        yield conn.rollback
                    except _pg.Error:
                        pass  # the block's own exception matters more
        finally:
            yield from self._putconn_steps(conn)

    def _clean_steps(self, slot: Slot[ConnT]) -> Steps[bool]:
        """Makes a returned connection fit to be lent again; False when it is not."""
        conn = slot.conn
        action = self._return_action(conn)
        if action is ReturnAction.DISCARD:
            return False
        try:
            if action is ReturnAction.ROLLBACK:
                yield conn.rollback
                if not self._left_idle(conn):
                    return False
            self._restore_settings(slot)
            if self._reset is not None:
                yield functools.partial(self._reset, conn)
                if not self._left_idle(conn):
                    logger.warning("pool %r: reset left the connection in a transaction or closed: "
                                   "discarded", self.name)
                    return False
        except Exception as e:
            logger.info("pool %r: a returned connection could not be made clean: %s", self.name, e)
            return False
        return True

    def _discard_steps(self, slot: Slot[ConnT], *, count: Optional[str] = None,
                       lent: bool = True) -> Steps[None]:
        """Closes a connection that cannot be used any more, counted in `count`, and
        starts its replacement."""
        with self._lock:
            if lent:
                self._lent.pop(id(slot.conn), None)
            self._size -= 1
            if count is not None:
                self._counters[count] += 1
            n = self._to_open_locked()
        yield slot.conn.close
        self._start_opening(n)

    def _resize_steps(self, min_size: int, max_size: Optional[int]) -> Steps[None]:
        with self._lock:
            out = self._resize_locked(min_size, max_size)
            n = self._to_open_locked() if self._opened else 0
        self._start_opening(n)
        for slot in out:
            yield slot.conn.close

    def _check_steps(self) -> Steps[None]:
        """Tests every idle connection now; those that fail are closed and replaced."""
        with self._lock:
            slots = list(self._idle)
            self._idle.clear()
            for slot in slots:
                self._lent[id(slot.conn)] = slot
        yield from self._recheck_steps(slots)

    def _recheck_steps(self, slots: list[Slot[ConnT]]) -> Steps[None]:
        """Tests connections taken out of the idle ones, and gives back those that work."""
        test = self._check or self.check_connection
        for i, slot in enumerate(slots):
            try:
                yield functools.partial(test, slot.conn)
                ok = not slot.conn._closed
            except Exception:
                ok = False
            except BaseException:
                # Cancelled (the pool closing): the connections not tested yet go back.
                yield from self._discard_steps(slot)
                for rest in slots[i + 1:]:
                    yield from self._putconn_steps(rest.conn)
                raise
            if ok:
                yield from self._putconn_steps(slot.conn)
            else:
                yield from self._discard_steps(slot, count="connections_lost")

    def _close_idle_steps(self) -> Steps[bool]:
        """close(): the pool closed, its idle connections closed. False when it was
        closed already."""
        with self._lock:
            idle = self._close_locked()
        if idle is None:
            return False
        for slot in idle:
            yield slot.conn.close
        return True

    # ------------------------------------------------------------ background work

    def _start_opening(self, n: int) -> None:
        for _ in range(n):
            self._spawn(functools.partial(self._open_steps, Attempt()))

    def _open_steps(self, attempt: Attempt) -> Steps[None]:
        """One try at opening a connection, in the background; a failure schedules the next."""
        if self._closed:
            with self._lock:
                self._opened_locked(None, now())
            return
        start = now()
        try:
            slot = yield from self._connect_steps()
        except Exception as e:
            end = now()
            delay = attempt.failed(end, self.reconnect_timeout)
            with self._lock:
                self._counters["connections_errors"] += 1
                self._last_error = e
                if delay is None:
                    self._opened_locked(None, end)
            if delay is None:
                logger.warning("pool %r: giving up a connection after %g s of failures: %s",
                               self.name, self.reconnect_timeout, e)
            else:
                logger.info("pool %r: connecting failed, next try in %.2f s: %s", self.name, delay, e)
                self._schedule(delay, functools.partial(self._open_steps, attempt))
            return
        except BaseException:
            with self._lock:  # cancelled: the pool is closing
                self._opened_locked(None, now())
            raise
        end = now()
        with self._lock:
            self._counters["connections_num"] += 1
            self._counters["connections_ms"] += int((end - start) * 1000)
            taken = self._opened_locked(slot, end)
            self._notify_filled()
        if not taken:
            yield slot.conn.close

    def _connect_steps(self) -> Steps[Slot[ConnT]]:
        conn: ConnT = yield self._connect_call()
        try:
            if self._configure is not None:
                yield functools.partial(self._configure, conn)
                if not self._left_idle(conn):
                    raise _pg.ProgrammingError(
                        "configure left the new connection in a transaction or closed "
                        "(commit, or use autocommit, inside configure)")
        except BaseException:
            yield conn.close
            raise
        return Slot(conn, now(), self.max_lifetime)

    def _maintain_steps(self) -> Steps[None]:
        """Closes the connections past their lifetime or idle too long, tests the idle
        ones the server has written to, and tops the pool up to min_size."""
        with self._lock:
            if self._closed:
                return
            out = self._maintain_locked(now())
            suspect: list[Slot[ConnT]] = []
            for slot in self._idle:
                try:
                    if slot.readable():
                        suspect.append(slot)
                except (_pg.Error, TypeError, OSError, ValueError):
                    suspect.append(slot)
            for slot in suspect:
                self._idle.remove(slot)
                self._lent[id(slot.conn)] = slot
            n = self._to_open_locked()
        for slot in out:
            yield slot.conn.close
        yield from self._recheck_steps(suspect)
        self._start_opening(n)
        self._schedule(self._maintenance_period(), self._maintain_steps)


def now() -> float:
    return time.monotonic()
