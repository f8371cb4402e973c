"""SQLAlchemy's own dialect compliance suite, run against postgresql+kestrune.

Two of its classes are adjusted here, as SQLAlchemy's README for dialects
allows, by subclassing them under the same name:

- ServerSideCursorsTest tells a server-side cursor by the driver's name and
  knows only the drivers that ship with SQLAlchemy; raza's named cursors
  have a ``name``, as psycopg's do.
- The computed-column fixtures create a ``Computed`` column without
  ``persisted=``, which SQLAlchemy's PostgreSQL dialect creates STORED with a
  warning on servers before 18 (whatever the driver); the suite turns the
  warning into an error at table creation, so it is expected there.
"""

from sqlalchemy import testing
from sqlalchemy.testing.suite import *  # noqa: F401,F403
from sqlalchemy.testing.suite import ComputedColumnTest as _ComputedColumnTest
from sqlalchemy.testing.suite import ComputedReflectionTest as _ComputedReflectionTest
from sqlalchemy.testing.suite import ServerSideCursorsTest as _ServerSideCursorsTest

_STORED_WARNING = r"Computed column .* is being created as 'STORED'"


class ServerSideCursorsTest(_ServerSideCursorsTest):
    def _is_server_side(self, cursor):
        return bool(getattr(cursor, "name", None))


class _StoredOnOlderServers:
    @classmethod
    def _setup_once_tables(cls):
        with testing.expect_warnings(_STORED_WARNING, assert_=False):
            super()._setup_once_tables()


class ComputedColumnTest(_StoredOnOlderServers, _ComputedColumnTest):
    pass


class ComputedReflectionTest(_StoredOnOlderServers, _ComputedReflectionTest):
    pass
