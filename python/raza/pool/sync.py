"""ConnectionPool: the pool for threads.

One lock guards the pool's state; the operations are base.py's generators,
whose calls are made here as they are (they block). A request that finds no
idle connection waits on a lock of its own, released by whoever hands it a
connection. Connections are opened, retried, checked and closed on the pool's
own named threads: a few workers fed by a queue and a scheduler that hands
them the delayed work (retries after a failure, maintenance). No SQL runs
under the pool's lock.
"""

from __future__ import annotations

import heapq
import itertools
import queue
import threading
from collections.abc import Callable
from contextlib import AbstractContextManager
from types import TracebackType
from typing import Any, Optional

from ..connection import Connection, connect
from .base import Call, PoolBase, Steps, T, Waiter, logger, now

_WORKERS = 3
_Task = Callable[[], Steps[None]]

ConnectionCallback = Callable[[Connection], object]


def _run(steps: Steps[T]) -> T:
    """Runs one of the base's operations, making each call it yields."""
    try:
        call = next(steps)
        while True:
            try:
                result = call()
            except BaseException as e:
                call = steps.throw(e)
            else:
                call = steps.send(result)
    except StopIteration as stop:
        return stop.value  # type: ignore[no-any-return]


class _ThreadWaiter(Waiter[Connection]):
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
        _run(self._pool._give_back_steps(conn, exc_type is not None))


class ConnectionPool(PoolBase[Connection]):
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
        lock = threading.Lock()
        self._lock = lock
        self._filled = threading.Condition(lock)  # notified as connections open, and at close
        self._tasks: queue.SimpleQueue[Optional[_Task]] = queue.SimpleQueue()
        self._threads: list[threading.Thread] = []
        # The scheduler's own lock and heap, so that scheduling never waits for the pool's lock.
        self._timer = threading.Condition(threading.Lock())
        self._timed: list[tuple[float, int, _Task]] = []
        self._seq = itertools.count()
        if open:
            self.open()

    # ------------------------------------------------------------ what the base asks for

    def _new_waiter(self) -> _ThreadWaiter:
        return _ThreadWaiter()

    def _connect_call(self) -> Call:
        return lambda: connect(self.conninfo or None, **self.kwargs)

    def _notify_filled(self) -> None:
        self._filled.notify_all()

    def _spawn(self, steps: _Task) -> None:
        self._tasks.put(steps)

    def _schedule(self, delay: float, steps: _Task) -> None:
        with self._timer:
            if self._closed:
                return
            heapq.heappush(self._timed, (now() + delay, next(self._seq), steps))
            self._timer.notify()

    # ------------------------------------------------------------ opening and closing

    def open(self, wait: bool = False, timeout: float = 30.0) -> None:
        """Starts the pool's threads and the opening of min_size connections; with
        `wait`, then waits for them as wait() does. Opening an open pool does nothing."""
        with self._lock:
            if self._opened and not self._closed:
                return
            n = self._open_locked()
        names = [f"{self.name}-worker-{i}" for i in range(_WORKERS)]
        self._threads = [threading.Thread(target=self._work, name=n, daemon=True) for n in names]
        self._threads.append(threading.Thread(target=self._run_timer, name=f"{self.name}-scheduler",
                                              daemon=True))
        for t in self._threads:
            t.start()
        self._start_opening(n)
        self._schedule(self._maintenance_period(), self._maintain_steps)
        if wait:
            self.wait(timeout)

    def wait(self, timeout: float = 30.0) -> None:
        """Waits until min_size connections are open; PoolTimeout (with the last
        connection error) when they are not after `timeout` seconds. The pool goes
        on trying in the background either way."""
        deadline = now() + timeout
        with self._filled:
            while not self._filled_locked():
                self._refuse_closed()
                left = deadline - now()
                if left <= 0:
                    raise self._unfilled_error(timeout)
                self._filled.wait(left)

    def close(self, timeout: float = 5.0) -> None:
        """Closes the idle connections now and the lent ones as they come back;
        waiting and later requests get PoolClosed. The pool's threads are stopped
        (waited for up to `timeout` seconds). Closing again does nothing."""
        if not _run(self._close_idle_steps()):
            return
        with self._timer:
            self._timed.clear()
            self._timer.notify()
        for _ in range(_WORKERS):
            self._tasks.put(None)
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
        return _run(self._getconn_steps(timeout))

    def putconn(self, conn: Connection) -> None:
        """Gives back a connection lent by getconn(). It is made clean (an open
        transaction rolled back, the settings restored, `reset` run) or closed and
        replaced. ValueError for a connection this pool did not lend."""
        _run(self._putconn_steps(conn))

    @staticmethod
    def check_connection(conn: Connection) -> None:
        """The ready-made check: one round trip that leaves the transaction state as
        it was; raises when the connection does not work."""
        conn._internal_query("select 1", None)

    # ------------------------------------------------------------ sizing

    def resize(self, min_size: int, max_size: Optional[int] = None) -> None:
        """New sizes (max_size None: min_size). Growing starts opening connections;
        shrinking closes idle connections now and lent ones as they come back."""
        _run(self._resize_steps(min_size, max_size))

    def check(self) -> None:
        """Tests every idle connection now (check_connection, or `check` when set);
        those that fail are closed and replaced in the background."""
        _run(self._check_steps())

    # ------------------------------------------------------------ background work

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
                _run(task())
            except Exception:
                logger.exception("pool %r: background task failed", self.name)


__all__ = ["ConnectionPool"]
