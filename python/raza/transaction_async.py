"""conn.transaction() of the asyncio connection: the sync block's statements
(BaseTransaction), each awaited."""

from __future__ import annotations

from types import TracebackType
from typing import TYPE_CHECKING, Optional

import _pg

from .transaction import BaseTransaction

if TYPE_CHECKING:
    from .connection_async import AsyncConnection


class AsyncTransaction(BaseTransaction):
    @property
    def connection(self) -> "AsyncConnection":
        return self._conn  # type: ignore[no-any-return]

    async def __aenter__(self) -> "AsyncTransaction":
        conn = self._conn
        async with conn._alock:
            conn._check_open()
            sql = self._opening()
            if self._outer:
                await conn._prepare()
            await conn._send(sql, None)
            conn._tx_depth += 1
            self._entered = True
        return self

    async def __aexit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> bool:
        conn = self._conn
        async with conn._alock:
            conn._tx_depth -= 1
            if conn._closed:
                return False
            if exc_type is None and not self.force_rollback:
                for sql in self._closing(True):
                    await conn._send(sql, None)
                return False
            try:
                for sql in self._closing(False):
                    await conn._send(sql, None)
            except _pg.Error:
                if exc_type is None:
                    raise
                return False  # the block's own exception says more
            return self._swallows(exc)
