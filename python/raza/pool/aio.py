"""AsyncConnectionPool: the pool for asyncio.

The operations are base.py's generators, whose calls are awaited here. All the
pool's state lives on its event loop and changes only between two awaits, so
it needs no lock. A request that finds no idle connection waits on a future,
resolved by whoever hands it a connection. Connections are opened, retried,
checked and closed by tasks of the pool's own, named after it, which close()
cancels and waits for.
"""

from __future__ import annotations

import asyncio
import inspect
import warnings
from collections.abc import Awaitable, Callable
from contextlib import AbstractAsyncContextManager
from types import TracebackType
from typing import Any, Optional

from ..connection_async import AsyncConnection
from .base import Call, PoolBase, Steps, T, Waiter, logger, now

AsyncConnectionCallback = Callable[[AsyncConnection], Awaitable[object]]
_Task = Callable[[], Steps[None]]


async def _run(steps: Steps[T]) -> T:
    """Runs one of the base's operations, awaiting each call it yields."""
    try:
        call = next(steps)
        while True:
            try:
                result = call()
                if inspect.isawaitable(result):
                    result = await result
            except BaseException as e:
                call = steps.throw(e)
            else:
                call = steps.send(result)
    except StopIteration as stop:
        return stop.value  # type: ignore[no-any-return]


class _NoLock:
    """The pool's lock on the loop: nothing to take, since no generator of the
    base yields (lets another task run) while it would hold it."""

    __slots__ = ()

    def __enter__(self) -> None:
        return None

    def __exit__(self, *exc: object) -> None:
        return None


_NO_LOCK = _NoLock()


def _expire(fut: "asyncio.Future[None]") -> None:
    if not fut.done():
        fut.set_result(None)


class _TaskWaiter(Waiter[AsyncConnection]):
    __slots__ = ("_fut",)

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        super().__init__()
        self._fut: asyncio.Future[None] = loop.create_future()

    def wake(self) -> None:
        # The future is cancelled already when its task was: the task then finds
        # the slot handed over and gives it back.
        if not self._fut.done():
            self._fut.set_result(None)

    async def wait(self, timeout: float) -> None:
        fut = self._fut
        if fut.done():
            return
        timer = fut.get_loop().call_later(max(timeout, 0.0), _expire, fut)
        try:
            await fut
        finally:
            timer.cancel()


class _AsyncLent:
    """pool.connection(): lends a connection for an `async with` block."""

    __slots__ = ("_pool", "_timeout", "_conn")

    def __init__(self, pool: "AsyncConnectionPool", timeout: Optional[float]) -> None:
        self._pool = pool
        self._timeout = timeout
        self._conn: Optional[AsyncConnection] = None

    async def __aenter__(self) -> AsyncConnection:
        self._conn = await self._pool.getconn(self._timeout)
        return self._conn

    async def __aexit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        conn = self._conn
        if conn is None:
            return
        self._conn = None
        await _run(self._pool._give_back_steps(conn, exc_type is not None))


class AsyncConnectionPool(PoolBase[AsyncConnection]):
    """A pool of raza.AsyncConnection for the tasks of one event loop.

    The same parameters and behaviour as ConnectionPool, awaited: `check`,
    `configure` and `reset` are async functions taking the connection. The
    pool opens in `async with AsyncConnectionPool(...) as pool:` or at
    `await pool.open()`, on the running loop; `open=True` opens it in the
    constructor instead (which needs a running loop, and is warned about:
    an opening that cannot be awaited cannot report its errors).
    """

    def __init__(
        self,
        conninfo: str = "",
        *,
        min_size: int = 4,
        max_size: Optional[int] = None,
        open: bool = False,
        timeout: float = 30.0,
        max_waiting: int = 0,
        max_lifetime: float = 3600.0,
        max_idle: float = 600.0,
        reconnect_timeout: float = 300.0,
        check: Optional[AsyncConnectionCallback] = None,
        configure: Optional[AsyncConnectionCallback] = None,
        reset: Optional[AsyncConnectionCallback] = None,
        kwargs: Optional[dict[str, Any]] = None,
        name: Optional[str] = None,
    ) -> None:
        super().__init__(
            conninfo, min_size=min_size, max_size=max_size, timeout=timeout, max_waiting=max_waiting,
            max_lifetime=max_lifetime, max_idle=max_idle, reconnect_timeout=reconnect_timeout,
            check=check, configure=configure, reset=reset, kwargs=kwargs, name=name)
        self._lock = _NO_LOCK
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._tasks: set[asyncio.Task[None]] = set()
        self._filling: set[asyncio.Future[None]] = set()  # the futures of wait()
        if open:
            warnings.warn(
                "opening an AsyncConnectionPool in its constructor is discouraged: use "
                "`async with AsyncConnectionPool(...)` or `await pool.open()`",
                DeprecationWarning, stacklevel=2)
            self._start()

    # ------------------------------------------------------------ what the base asks for

    def _new_waiter(self) -> _TaskWaiter:
        assert self._loop is not None
        return _TaskWaiter(self._loop)

    def _connect_call(self) -> Call:
        return lambda: AsyncConnection.connect(self.conninfo or None, **self.kwargs)

    def _notify_filled(self) -> None:
        for fut in self._filling:
            if not fut.done():
                fut.set_result(None)

    def _spawn(self, steps: _Task, name: str = "connect") -> None:
        self._add_task(_run(steps()), name)

    def _schedule(self, delay: float, steps: _Task) -> None:
        if not self._closed:
            self._add_task(self._later(delay, steps), "scheduled")

    async def _later(self, delay: float, steps: _Task) -> None:
        await asyncio.sleep(delay)
        if not self._closed:
            await _run(steps())

    def _add_task(self, coro: Any, what: str) -> None:
        assert self._loop is not None
        task = self._loop.create_task(coro, name=f"{self.name}-{what}")
        self._tasks.add(task)
        task.add_done_callback(self._task_done)

    def _task_done(self, task: "asyncio.Task[None]") -> None:
        self._tasks.discard(task)
        if not task.cancelled() and task.exception() is not None:
            logger.error("pool %r: background task failed", self.name, exc_info=task.exception())

    # ------------------------------------------------------------ opening and closing

    def _start(self) -> None:
        loop = asyncio.get_running_loop()
        if self._opened and not self._closed:
            if loop is not self._loop:
                raise RuntimeError(f"the pool {self.name!r} is open on another event loop")
            return
        n = self._open_locked()
        self._loop = loop
        self._start_opening(n)
        self._schedule(self._maintenance_period(), self._maintain_steps)

    async def open(self, wait: bool = False, timeout: float = 30.0) -> None:
        """Starts the opening of min_size connections on the pool's tasks; with
        `wait`, then waits for them as wait() does. Opening an open pool does nothing."""
        self._start()
        if wait:
            await self.wait(timeout)

    async def wait(self, timeout: float = 30.0) -> None:
        """Waits until min_size connections are open; PoolTimeout (with the last
        connection error) when they are not after `timeout` seconds. The pool goes
        on trying in the background either way."""
        deadline = now() + timeout
        loop = asyncio.get_running_loop()
        while not self._filled_locked():
            self._refuse_closed()
            left = deadline - now()
            if left <= 0:
                raise self._unfilled_error(timeout)
            fut: asyncio.Future[None] = loop.create_future()
            self._filling.add(fut)
            timer = loop.call_later(left, _expire, fut)
            try:
                await fut
            finally:
                timer.cancel()
                self._filling.discard(fut)

    async def close(self, timeout: float = 5.0) -> None:
        """Closes the idle connections now and the lent ones as they come back;
        waiting and later requests get PoolClosed. The pool's tasks are cancelled
        and waited for (up to `timeout` seconds). Closing again does nothing."""
        if not await _run(self._close_idle_steps()):
            return
        tasks = [t for t in self._tasks if t is not asyncio.current_task()]
        for t in tasks:
            t.cancel()
        if tasks:
            await asyncio.wait(tasks, timeout=timeout)

    async def __aenter__(self) -> "AsyncConnectionPool":
        await self.open()
        return self

    async def __aexit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        await self.close()

    # ------------------------------------------------------------ lending

    def connection(self, timeout: Optional[float] = None) -> AbstractAsyncContextManager[AsyncConnection]:
        """`async with pool.connection() as conn:` lends a connection for the block:
        it commits when the block ends normally, rolls back when it ends by an
        exception, and returns the connection to the pool."""
        return _AsyncLent(self, timeout)

    async def getconn(self, timeout: Optional[float] = None) -> AsyncConnection:
        """A connection for the caller alone, until putconn() gives it back.
        Waits up to `timeout` seconds (None: the pool's timeout) for one, then
        raises PoolTimeout. A task cancelled while it waits loses nothing: a
        connection handed to it meanwhile goes back to the pool."""
        return await _run(self._getconn_steps(timeout))

    async def putconn(self, conn: AsyncConnection) -> None:
        """Gives back a connection lent by getconn(). It is made clean (an open
        transaction rolled back, the settings restored, `reset` run) or closed and
        replaced. ValueError for a connection this pool did not lend."""
        await _run(self._putconn_steps(conn))

    @staticmethod
    async def check_connection(conn: AsyncConnection) -> None:
        """The ready-made check: one round trip that leaves the transaction state as
        it was; raises when the connection does not work."""
        await conn._internal_query("select 1", None)

    # ------------------------------------------------------------ sizing

    async def resize(self, min_size: int, max_size: Optional[int] = None) -> None:
        """New sizes (max_size None: min_size). Growing starts opening connections;
        shrinking closes idle connections now and lent ones as they come back."""
        await _run(self._resize_steps(min_size, max_size))

    async def check(self) -> None:
        """Tests every idle connection now (check_connection, or `check` when set);
        those that fail are closed and replaced in the background."""
        await _run(self._check_steps())


__all__ = ["AsyncConnectionPool"]
