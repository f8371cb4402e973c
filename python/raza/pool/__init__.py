"""raza.pool: connection pools for raza.

ConnectionPool lends connections to threads; the decisions it takes (sizes,
recycling, the state of a returned connection, statistics) live in base.py,
apart from the way it waits, so that an asyncio pool can share them.
"""

from .errors import PoolClosed, PoolTimeout, TooManyRequests
from .sync import ConnectionPool

__all__ = ["ConnectionPool", "PoolClosed", "PoolTimeout", "TooManyRequests"]
