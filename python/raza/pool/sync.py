"""ConnectionPool: the pool for threads.

One lock guards the pool's state (see base.py for the decisions taken under
it); a request that finds no idle connection waits on a lock of its own,
released by whoever hands it a connection. Connections are opened, retried,
checked and closed on the pool's own named threads: a few workers fed by a
queue and a scheduler that hands them the delayed work (retries after a
failure, maintenance). No SQL runs under the pool's lock.
"""

from __future__ import annotations

import heapq
import itertools
import logging
import queue
import threading
from collections.abc import Callable
from contextlib import AbstractContextManager
from types import TracebackType
from typing import Any, Optional

import _pg

from ..connection import Connection, connect
from .base import Attempt, ConnectionCallback, PoolBase, ReturnAction, Slot, Waiter, now
from .errors import PoolClosed, PoolTimeout, TooManyRequests

logger = logging.getLogger("raza.pool")

_WORKERS = 3
_Task = Callable[[], None]


class _ThreadWaiter(Waiter):
    __slots__ = ("_event",)

    def __init__(self) -> None:
        super().__init__()
        # A lock taken at birth works as a one-shot event, at less cost than
        # threading.Event (which is a Condition over a lock).
        self._event = threading.Lock()
        self._event.acquire()

    def wake(self) -> None:
        self._event.release()

    def wait(self, timeout: float) -> None:
        self._event.acquire(timeout=max(timeout, 0.0))


class _Lent:
    """pool.connection(): lends a connection for a `with` block."""

    __slots__ = ("_pool", "_timeout", "_conn")

    def __init__(self, pool: "ConnectionPool", timeout: Optional[float]) -> None:
        self._pool = pool
        self._timeout = timeout
        self._conn: Optional[Connection] = None

    def __enter__(self) -> Connection:
        self._conn = self._pool.getconn(self._timeout)
        return self._conn

    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        conn = self._conn
        if conn is None:
            return
        self._conn = None
        try:
            if not conn._closed:
                if exc_type is None:
                    conn.commit()
                else:
                    try:
                        conn.rollback()
                    except _pg.Error:
                        pass  # the block's own exception matters more
        finally:
            self._pool.putconn(conn)


class ConnectionPool(PoolBase):
    """A pool of raza connections shared by threads.

    `min_size` connections are opened in the background by open() (at once
    unless `open=False`); the pool grows under demand up to `max_size`
    (None: `min_size`) and shrinks back after `max_idle` seconds of idleness.
    A request waits up to `timeout` seconds, and at most `max_waiting` requests
    wait (0: any number). `configure(conn)` runs on every new connection,
    `reset(conn)` on every returned one, `check(conn)` on every one lent;
    `kwargs` are passed to raza.connect() with `conninfo`. Connections live
    `max_lifetime` seconds at most (a little less, at random); a connection
    that cannot be opened is retried with growing delays for
    `reconnect_timeout` seconds. Zero for max_lifetime or max_idle means no limit.
    """

    def __init__(
        self,
        conninfo: str = "",
        *,
        min_size: int = 4,
        max_size: Optional[int] = None,
        open: bool = True,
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
        super().__init__(
            conninfo, min_size=min_size, max_size=max_size, timeout=timeout, max_waiting=max_waiting,
            max_lifetime=max_lifetime, max_idle=max_idle, reconnect_timeout=reconnect_timeout,
            check=check, configure=configure, reset=reset, kwargs=kwargs, name=name)
        self._lock = threading.Lock()
        self._filled = threading.Condition(self._lock)  # notified as connections open, and at close
        self._tasks: queue.SimpleQueue[Optional[_Task]] = queue.SimpleQueue()
        self._threads: list[threading.Thread] = []
        # The scheduler's own lock and heap, so that scheduling never waits for the pool's lock.
        self._timer = threading.Condition(threading.Lock())
        self._timed: list[tuple[float, int, _Task]] = []
        self._seq = itertools.count()
        if open:
            self.open()

    # ------------------------------------------------------------ opening and closing

    def open(self, wait: bool = False, timeout: float = 30.0) -> None:
        """Starts the pool's threads and the opening of min_size connections; with
        `wait`, then waits for them as wait() does. Opening an open pool does nothing."""
        with self._lock:
            if self._closed:
                raise PoolClosed(f"the pool {self.name!r} is closed and cannot be opened again")
            if self._opened:
                return
            self._opened = True
            n = self._to_open_locked()
        names = [f"{self.name}-worker-{i}" for i in range(_WORKERS)]
        self._threads = [threading.Thread(target=self._work, name=n, daemon=True) for n in names]
        self._threads.append(threading.Thread(target=self._run_timer, name=f"{self.name}-scheduler",
                                              daemon=True))
        for t in self._threads:
            t.start()
        self._start_opening(n)
        self._schedule(self._maintenance_period(), self._maintain)
        if wait:
            self.wait(timeout)

    def wait(self, timeout: float = 30.0) -> None:
        """Waits until min_size connections are open; PoolTimeout (with the last
        connection error) when they are not after `timeout` seconds. The pool goes
        on trying in the background either way."""
        deadline = now() + timeout
        with self._filled:
            while len(self._idle) + len(self._lent) < self._min_size:
                self._refuse_closed()
                left = deadline - now()
                if left <= 0:
                    msg = (f"the pool {self.name!r} has {len(self._idle) + len(self._lent)} of its "
                           f"{self._min_size} connections after {timeout:g} s")
                    if self._last_error is not None:
                        msg += f"; the last attempt to connect failed: {self._last_error}"
                    raise PoolTimeout(msg)
                self._filled.wait(left)

    def close(self, timeout: float = 5.0) -> None:
        """Closes the idle connections now and the lent ones as they come back;
        waiting and later requests get PoolClosed. The pool's threads are stopped
        (waited for up to `timeout` seconds). Closing again does nothing."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            idle = list(self._idle)
            self._idle.clear()
            self._size -= len(idle)
            self._fail_waiters_locked(PoolClosed(f"the pool {self.name!r} is closed"))
            self._filled.notify_all()
        with self._timer:
            self._timed.clear()
            self._timer.notify()
        for _ in range(_WORKERS):
            self._tasks.put(None)
        for slot in idle:
            slot.conn.close()
        deadline = now() + timeout
        for t in self._threads:
            if t is not threading.current_thread():
                t.join(max(deadline - now(), 0.0))

    def __enter__(self) -> "ConnectionPool":
        self.open()
        return self

    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        self.close()

    def get_stats(self) -> dict[str, int]:
        with self._lock:
            return super().get_stats()

    def pop_stats(self) -> dict[str, int]:
        with self._lock:
            return super().pop_stats()

    # ------------------------------------------------------------ lending

    def connection(self, timeout: Optional[float] = None) -> AbstractContextManager[Connection]:
        """`with pool.connection() as conn:` lends a connection for the block: it
        commits when the block ends normally, rolls back when it ends by an
        exception, and returns the connection to the pool."""
        return _Lent(self, timeout)

    def getconn(self, timeout: Optional[float] = None) -> Connection:
        """A connection for the caller alone, until putconn() gives it back.
        Waits up to `timeout` seconds (None: the pool's timeout) for one, then
        raises PoolTimeout."""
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
                waiter: Optional[_ThreadWaiter] = None
                n = 0
                if slot is None:
                    if self.max_waiting and len(self._waiters) >= self.max_waiting:
                        self._counters["requests_errors"] += 1
                        raise TooManyRequests(
                            f"the pool {self.name!r} already has {len(self._waiters)} requests waiting")
                    waiter = _ThreadWaiter()
                    self._waiters.append(waiter)
                    n = self._to_open_locked()
            if slot is None:
                assert waiter is not None
                self._start_opening(n)
                if not deadline:
                    deadline = now() + timeout
                slot = self._wait(waiter, deadline, timeout)
            if self._usable(slot):
                return slot.conn
            self._discard(slot, count="connections_lost")

    def _wait(self, waiter: _ThreadWaiter, deadline: float, timeout: float) -> Slot:
        start = now()
        try:
            waiter.wait(deadline - start)
        except BaseException:
            # Interrupted (KeyboardInterrupt): a connection handed over meanwhile goes back.
            with self._lock:
                slot = waiter.slot
                if slot is None and waiter.error is None:
                    self._waiters.remove(waiter)
            if slot is not None:
                self.putconn(slot.conn)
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

    def _usable(self, slot: Slot) -> bool:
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
            test(conn)
        except Exception as e:
            logger.info("pool %r: a connection failed its check and is discarded: %s", self.name, e)
            return False
        return not conn._closed

    @staticmethod
    def check_connection(conn: Connection) -> None:
        """The ready-made check: one round trip that leaves the transaction state as
        it was; raises when the connection does not work."""
        conn._internal_query("select 1", None)

    def putconn(self, conn: Connection) -> None:
        """Gives back a connection lent by getconn(). It is made clean (an open
        transaction rolled back, the settings restored, `reset` run) or closed and
        replaced. ValueError for a connection this pool did not lend."""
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
            self._drop(slot)
        elif not self._clean(slot):
            self._discard(slot, count="returns_bad", lent=False)
        elif slot.expires <= now():
            self._discard(slot, lent=False)  # recycled: replaced by a new one
        else:
            with self._lock:
                keep = self._keep_locked()
                if keep:
                    self._put_locked(slot, now())
            if not keep:
                conn.close()

    def _clean(self, slot: Slot) -> bool:
        """Makes a returned connection fit to be lent again; False when it is not."""
        conn = slot.conn
        action = self._return_action(conn)
        if action is ReturnAction.DISCARD:
            return False
        try:
            if action is ReturnAction.ROLLBACK:
                conn.rollback()
                if not self._left_idle(conn):
                    return False
            self._restore_settings(slot)
            if self._reset is not None:
                self._reset(conn)
                if not self._left_idle(conn):
                    logger.warning("pool %r: reset left the connection in a transaction or closed: "
                                   "discarded", self.name)
                    return False
        except Exception as e:
            logger.info("pool %r: a returned connection could not be made clean: %s", self.name, e)
            return False
        return True

    # ------------------------------------------------------------ sizing

    def resize(self, min_size: int, max_size: Optional[int] = None) -> None:
        """New sizes (max_size None: min_size). Growing starts opening connections;
        shrinking closes idle connections now and lent ones as they come back."""
        with self._lock:
            out = self._resize_locked(min_size, max_size)
            n = self._to_open_locked() if self._opened else 0
        self._start_opening(n)
        for slot in out:
            slot.conn.close()

    def check(self) -> None:
        """Tests every idle connection now (check_connection, or `check` when set);
        those that fail are closed and replaced in the background."""
        with self._lock:
            slots = list(self._idle)
            self._idle.clear()
            for slot in slots:
                self._lent[id(slot.conn)] = slot
        self._recheck(slots)

    def _recheck(self, slots: list[Slot]) -> None:
        test = self._check or self.check_connection
        for slot in slots:
            try:
                test(slot.conn)
                ok = not slot.conn._closed
            except Exception:
                ok = False
            if ok:
                self.putconn(slot.conn)
            else:
                self._discard(slot, count="connections_lost")

    def _discard(self, slot: Slot, *, count: Optional[str] = None, lent: bool = True) -> None:
        """Closes a connection that cannot be used any more, counted in `count`, and
        starts its replacement."""
        with self._lock:
            if lent:
                self._lent.pop(id(slot.conn), None)
            self._size -= 1
            if count is not None:
                self._counters[count] += 1
            n = self._to_open_locked()
        slot.conn.close()
        self._start_opening(n)

    def _drop(self, slot: Slot) -> None:
        """Closes a connection that has come back to a closed pool."""
        with self._lock:
            self._size -= 1
        slot.conn.close()

    # ------------------------------------------------------------ background work

    def _start_opening(self, n: int) -> None:
        for _ in range(n):
            attempt = Attempt()
            self._tasks.put(lambda: self._open_one(attempt))

    def _open_one(self, attempt: Attempt) -> None:
        """One try at opening a connection, on a worker; a failure schedules the next."""
        if self._closed:
            with self._lock:
                self._opened_locked(None, now())
            return
        start = now()
        try:
            slot = self._connect()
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
                self._schedule(delay, lambda: self._open_one(attempt))
            return
        end = now()
        with self._lock:
            self._counters["connections_num"] += 1
            self._counters["connections_ms"] += int((end - start) * 1000)
            taken = self._opened_locked(slot, end)
            self._filled.notify_all()
        if not taken:
            slot.conn.close()

    def _connect(self) -> Slot:
        conn = connect(self.conninfo or None, **self.kwargs)
        try:
            if self._configure is not None:
                self._configure(conn)
                if not self._left_idle(conn):
                    raise _pg.ProgrammingError(
                        "configure left the new connection in a transaction or closed "
                        "(commit, or use autocommit, inside configure)")
        except BaseException:
            conn.close()
            raise
        return Slot(conn, now(), self.max_lifetime)

    def _maintain(self) -> None:
        """Closes the connections past their lifetime or idle too long, tests the idle
        ones the server has written to, and tops the pool up to min_size."""
        with self._lock:
            if self._closed:
                return
            out = self._maintain_locked(now())
            suspect: list[Slot] = []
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
            slot.conn.close()
        self._recheck(suspect)
        self._start_opening(n)
        self._schedule(self._maintenance_period(), self._maintain)

    def _schedule(self, delay: float, task: _Task) -> None:
        with self._timer:
            if self._closed:
                return
            heapq.heappush(self._timed, (now() + delay, next(self._seq), task))
            self._timer.notify()

    def _run_timer(self) -> None:
        timed = self._timed
        with self._timer:
            while not self._closed:
                if not timed:
                    self._timer.wait()
                    continue
                left = timed[0][0] - now()
                if left > 0:
                    self._timer.wait(left)
                    continue
                self._tasks.put(heapq.heappop(timed)[2])

    def _work(self) -> None:
        while True:
            task = self._tasks.get()
            if task is None:
                return
            try:
                task()
            except Exception:
                logger.exception("pool %r: background task failed", self.name)


__all__ = ["ConnectionPool"]
