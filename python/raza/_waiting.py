"""The asyncio way of waiting: the core's non-blocking steps (an Exchange, a
Connecting) driven through the running loop's readers and writers on the
connection's socket. The sync driver waits inside the core instead.
"""

from __future__ import annotations

import asyncio
from typing import Any, Optional

import _pg

READ = _pg.WANT_READ
WRITE = _pg.WANT_WRITE
CANCEL = _pg.WANT_CANCEL

# How often a cancel request is repeated while the statement does not end:
# the server ignores one that reaches it between two statements of a pipeline.
CANCEL_AGAIN = 0.5


def _wake(fut: "asyncio.Future[None]") -> None:
    if not fut.done():
        fut.set_result(None)


async def wait_fd(
    loop: asyncio.AbstractEventLoop,
    fd: int,
    want: int,
    waiters: Optional[set["asyncio.Future[None]"]] = None,
    timeout: Optional[float] = None,
) -> bool:
    """Waits until `fd` is readable or writable as `want` says (either one when
    both); False when `timeout` passed first. The future is in `waiters` while
    it waits, so that closing the connection can end the wait."""
    fut: asyncio.Future[None] = loop.create_future()
    reading = bool(want & READ)
    writing = bool(want & WRITE)
    if reading:
        loop.add_reader(fd, _wake, fut)
    if writing:
        loop.add_writer(fd, _wake, fut)
    if waiters is not None:
        waiters.add(fut)
    try:
        if timeout is None:
            await fut
            return True
        try:
            await asyncio.wait_for(asyncio.shield(fut), timeout)
            return True
        except asyncio.TimeoutError:
            return False
    finally:
        if waiters is not None:
            waiters.discard(fut)
        forget(loop, fd, want)


def forget(loop: asyncio.AbstractEventLoop, fd: int, want: int) -> None:
    """Removes the reader and writer of `fd`. The socket may have been closed
    meanwhile (the connection closed or lost), which the selector reports in
    its own ways."""
    try:
        if want & READ:
            loop.remove_reader(fd)
        if want & WRITE:
            loop.remove_writer(fd)
    except (OSError, KeyError, ValueError):
        pass


async def run(
    ex: Any, fd: int, waiters: Optional[set["asyncio.Future[None]"]] = None
) -> None:
    """Steps the exchange to its end, waiting through the loop between steps."""
    loop = asyncio.get_running_loop()
    step = ex.step
    while want := step():
        if want & CANCEL:
            cancel_fd = ex.cancel_fd()
            if cancel_fd >= 0:
                await wait_fd(loop, cancel_fd, READ, waiters)
            continue
        await wait_fd(loop, fd, want, waiters)


async def drain(ex: Any, cnx: Any, fd: int) -> None:
    """After the task was cancelled: the server is asked to cancel the statement
    (again every CANCEL_AGAIN seconds while it does not end), the exchange is
    stepped to its end (a COPY ended as failed, a pipeline read to its sync
    point) and the connection cleared, all through the loop. Another
    cancellation meanwhile ends the draining: the next statement clears
    what is left before it runs."""
    loop = asyncio.get_running_loop()
    ex.cancel()
    while want := ex.step():
        if want & CANCEL:
            cancel_fd = ex.cancel_fd()
            if cancel_fd >= 0:
                await wait_fd(loop, cancel_fd, READ)
            continue
        if not await wait_fd(loop, fd, want, timeout=CANCEL_AGAIN):
            ex.cancel()
    await run(_pg.start_clear(cnx), fd)


async def connect(conninfo: str) -> Any:
    """Connects without blocking the loop; the core's Connection."""
    loop = asyncio.get_running_loop()
    attempt = _pg.connect_start(conninfo)
    try:
        while want := attempt.poll():
            # The socket may change between polls (libpq tries the next host).
            await wait_fd(loop, attempt.fileno(), want)
        return attempt.connection()
    finally:
        attempt.close()
