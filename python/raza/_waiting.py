"""The asyncio way of waiting: the core's non-blocking steps (an Exchange, a
Connecting) driven through the running loop's readers and writers on the
connection's socket. The sync driver waits inside the core instead.
"""

from __future__ import annotations

import asyncio
import select
from typing import Any, Optional, Union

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


async def _woken(fut: "asyncio.Future[None]", timeout: Optional[float]) -> bool:
    """Waits for `fut`; False when `timeout` (None: none) passed first. The future
    is shielded, so that a time-out leaves it to its owner."""
    if timeout is None:
        await fut
        return True
    try:
        await asyncio.wait_for(asyncio.shield(fut), timeout)
        return True
    except asyncio.TimeoutError:
        return False


class Socket:
    """A connection's socket as the loop sees it. Its reader stays registered
    between the connection's waits, since adding and removing one costs two
    system calls and a handle each time, and its callback wakes the wait in
    progress, if any. A reader called with no wait in progress while the socket
    has unread data (a notification on an idle connection) removes itself: the
    loop would otherwise call it again on every turn. The connection calls
    detach() before its socket is closed, so that no reader outlives it."""

    __slots__ = ("fd", "_loop", "_fut", "_woke", "_poll")

    def __init__(self, fd: int) -> None:
        self.fd = fd
        self._loop: Optional[asyncio.AbstractEventLoop] = None  # where the reader is
        self._fut: Optional["asyncio.Future[None]"] = None  # the wait to wake on input
        self._woke = False
        self._poll = select.poll()
        self._poll.register(fd, select.POLLIN)

    def _readable(self) -> bool:
        try:
            return bool(self._poll.poll(0))
        except OSError:
            return True  # let the step that follows see what is wrong

    def _on_read(self) -> None:
        if self._woke:
            # asyncio's loop polls once more before the task it woke has run, and
            # calls the reader again for the input that task is about to read.
            self._woke = False
            if not self._readable():
                return
        fut = self._fut
        if fut is None:
            if self._readable():
                self.detach()
            return
        self._fut = None
        self._woke = True
        if not fut.done():
            fut.set_result(None)

    def attach(self, loop: asyncio.AbstractEventLoop) -> None:
        """Registers the reader with `loop` unless it is there already."""
        if self._loop is not loop:
            self.detach()
            loop.add_reader(self.fd, self._on_read)
            self._loop = loop

    def detach(self) -> None:
        """Removes the reader; the loop may have been closed meanwhile."""
        loop = self._loop
        if loop is not None:
            self._loop = None
            self._woke = False
            try:
                if not loop.is_closed():
                    loop.remove_reader(self.fd)
            except (OSError, KeyError, ValueError, RuntimeError):
                pass

    def listen(self, fut: "asyncio.Future[None]") -> None:
        """`fut` is woken by the next input unless a wait comes in between."""
        self.attach(asyncio.get_running_loop())
        if self._fut is None:
            self._fut = fut

    def unlisten(self, fut: "asyncio.Future[None]") -> None:
        if self._fut is fut:
            self._fut = None

    async def wait(
        self,
        want: int,
        waiters: Optional[set["asyncio.Future[None]"]] = None,
        timeout: Optional[float] = None,
    ) -> bool:
        """As wait_fd() on this socket."""
        loop = asyncio.get_running_loop()
        fut: asyncio.Future[None] = loop.create_future()
        if want & READ:
            if self._loop is not loop:
                self.attach(loop)
            self._fut = fut
        writing = bool(want & WRITE)
        if writing:
            loop.add_writer(self.fd, _wake, fut)
        if waiters is not None:
            waiters.add(fut)
        try:
            return await _woken(fut, timeout)
        finally:
            if self._fut is fut:
                self._fut = None
            if waiters is not None:
                waiters.discard(fut)
            if writing:
                forget(loop, self.fd, WRITE)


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
        return await _woken(fut, timeout)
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
    ex: Any, sock: Union[Socket, int], waiters: Optional[set["asyncio.Future[None]"]] = None
) -> None:
    """Steps the exchange to its end, waiting through the loop between steps. A
    descriptor in place of the connection's Socket has a reader of its own for
    this run only."""
    if isinstance(sock, int):
        own = Socket(sock)
        try:
            return await run(ex, own, waiters)
        finally:
            own.detach()
    step = ex.step
    wait = sock.wait
    while want := step():
        if want & CANCEL:
            cancel_fd = ex.cancel_fd()
            if cancel_fd >= 0:
                await wait_fd(asyncio.get_running_loop(), cancel_fd, READ, waiters)
            continue
        await wait(want, waiters)


async def drain(ex: Any, cnx: Any, sock: Socket) -> None:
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
        if not await sock.wait(want, timeout=CANCEL_AGAIN):
            ex.cancel()
    await run(_pg.start_clear(cnx), sock)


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
