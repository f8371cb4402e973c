import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "scripts"))
sys.path.insert(0, os.path.dirname(__file__))  # helpers of the tests (stalling.py)

import _pg  # noqa: E402
import pgserver  # noqa: E402

# SQLAlchemy's suite and the dialect's tests run under SQLAlchemy's own pytest
# plugin, in a run of their own (.ci/sqlalchemy).
collect_ignore = ["sqlalchemy"]

# Every run gets a database of its own, made before any test connects.
pgserver.ensure_server()
pgserver.own_database("test")


def pytest_report_header(config):
    return f"PostgreSQL: {pgserver.ensure_server()}"


@pytest.fixture(scope="session", autouse=True)
def server():
    pgserver.ensure_server()


@pytest.fixture(scope="session")
def pgbouncer():
    """A PgBouncer in front of the test database (see pooler.py), for the
    whole run. Without the program the tests that need it are skipped, unless
    KESTRUNE_REQUIRE_PGBOUNCER is set (as in CI), which makes them fail."""
    import pooler

    program = pooler.executable()
    if program is None:
        reason = "pgbouncer is not installed (Debian: apt-get install pgbouncer; ./dev setup installs it)"
        if os.environ.get("KESTRUNE_REQUIRE_PGBOUNCER"):
            pytest.fail(reason)
        pytest.skip(reason)
    bouncer = pooler.PgBouncer(program)
    yield bouncer
    bouncer.stop()


@pytest.fixture
def cnx():
    """A fresh connection to the test server, closed afterwards."""
    c = _pg.connect()
    yield c
    try:
        c.close()
    except (_pg.InternalError, TypeError):
        pass


_SETTINGS = [
    ("get_decimal", "set_decimal"),
    ("get_decimal_point", "set_decimal_point"),
    ("get_bool", "set_bool"),
    ("get_array", "set_array"),
    ("get_bytea_escaped", "set_bytea_escaped"),
    ("get_namedresult", "set_namedresult"),
    ("get_jsondecode", "set_jsondecode"),
    ("get_datestyle", "set_datestyle"),
]


@pytest.fixture(autouse=True)
def restore_settings():
    """Every test starts from and leaves behind the same module settings."""
    saved = [(setter, getattr(_pg, getter)()) for getter, setter in _SETTINGS]
    yield
    for setter, value in saved:
        getattr(_pg, setter)(value)




def _terminate_backend(cnx, pid):
    """Ends the server process `pid` of `cnx` from another connection and
    waits until libpq has seen the connection go."""
    import time

    other = _pg.connect()
    try:
        other.query(f"select pg_terminate_backend({pid})")
        for _ in range(100):
            if not other.query(f"select 1 from pg_stat_activity where pid = {pid}").ntuples():
                break
            time.sleep(0.05)
    finally:
        other.close()
    for _ in range(100):
        cnx.getnotify()  # reads the server's farewell and the end of the stream
        if cnx.status == 0:
            break
        time.sleep(0.05)
    assert cnx.status == 0


@pytest.fixture
def terminate_backend():
    """terminate_backend(cnx, pid) ends the server process of a connection."""
    return _terminate_backend


@pytest.fixture
def lost_cnx(cnx):
    """A LATIN1 connection whose server process has been terminated."""
    cnx.query("set client_encoding to 'LATIN1'")
    _terminate_backend(cnx, cnx.query("select pg_backend_pid()").getresult()[0][0])
    return cnx
