"""raza.pool: connection pools for raza.

ConnectionPool lends connections to threads, AsyncConnectionPool lends
raza.AsyncConnection objects to the tasks of an event loop. The decisions and
the operations (sizes, recycling, the state of a returned connection,
statistics) live once in base.py; sync.py and aio.py add their ways of
waiting and of working in the background.
"""

from .aio import AsyncConnectionPool
from .errors import PoolClosed, PoolTimeout, TooManyRequests
from .sync import ConnectionPool

__all__ = ["AsyncConnectionPool", "ConnectionPool", "PoolClosed", "PoolTimeout", "TooManyRequests"]
