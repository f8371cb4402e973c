"""SQLAlchemy's test-suite plugin, set up for the postgresql+kestrune dialect.

This directory is a pytest run of its own (`.ci/sqlalchemy`): the plugin
takes over collection and configuration and is not compatible with the rest
of the suite. The database comes from setup.cfg's [db] section, whose
default URL names no server or database, so libpq's defaults and the PG*
variables decide, as for the other tests (see _prepare_database()).
"""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts"))

import pgserver  # noqa: E402

# A throwaway server is started here when none answers, before the plugin
# reads its configuration and connects.
pgserver.ensure_server()


def _prepare_database():
    """A fresh database of the suite's own, with the two schemas it uses.

    The reflection tests list every table of a schema, so the suite runs in
    a database that holds nothing else: one made for this run alone, dropped
    when it ends.
    """
    import _pg

    pgserver.own_database("sqla")
    cnx = _pg.connect()
    try:
        for schema in ("test_schema", "test_schema_2"):
            cnx.query(f"CREATE SCHEMA {schema}")
    finally:
        cnx.close()


_prepare_database()

from sqlalchemy.dialects import registry  # noqa: E402

# The entry point registers the dialect for an installed package; this also
# covers a run against a build tree.
registry.register("postgresql.kestrune", "kestrune_sqlalchemy.dialect", "Dialect")
registry.register("postgresql.kestrune_async", "kestrune_sqlalchemy.dialect", "AsyncDialect")

pytest.register_assert_rewrite("sqlalchemy.testing.assertions")

from sqlalchemy.testing.plugin.pytestplugin import *  # noqa: E402,F401,F403
