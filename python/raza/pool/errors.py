"""The errors a connection pool raises; each is an OperationalError, so code that
already handles a lost server handles an exhausted or closed pool too."""

from __future__ import annotations

from _pg import OperationalError


class PoolTimeout(OperationalError):
    """No connection could be handed out within the request's timeout."""


class PoolClosed(OperationalError):
    """The pool is closed, or not open yet."""


class TooManyRequests(OperationalError):
    """A request was refused because `max_waiting` requests were already waiting."""


__all__ = ["PoolClosed", "PoolTimeout", "TooManyRequests"]
