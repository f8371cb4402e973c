"""Connections: connecting, autocommit and transactions, settings, closing."""

import pytest

import raza


def test_module_globals():
    assert (raza.apilevel, raza.threadsafety, raza.paramstyle) == ("2.0", 2, "pyformat")
    import _pg

    for name in ("Error", "Warning", "InterfaceError", "DatabaseError", "InternalError",
                 "OperationalError", "ProgrammingError", "IntegrityError", "DataError",
                 "NotSupportedError"):
        assert getattr(raza, name) is getattr(_pg, name)
    assert raza.Source is _pg.Source


def test_connect_takes_libpq_keywords_over_the_string():
    with raza.connect("application_name=one", application_name="two") as c:
        assert c.execute("show application_name").fetchone() == ("two",)


def test_failed_connection_is_operational_error():
    with pytest.raises(raza.OperationalError, match="no_such_database"):
        raza.connect(dbname="no_such_database")


def test_session_gets_iso_datestyle_and_postgres_intervals():
    with raza.connect(options="-c datestyle=German -c intervalstyle=sql_standard") as c:
        assert c.execute("show datestyle").fetchone()[0].startswith("ISO")
        assert c.execute("show intervalstyle").fetchone() == ("postgres",)
        import datetime

        row = c.execute("select date '2024-02-29', interval '1 day 02:00:00'").fetchone()
        assert row == (datetime.date(2024, 2, 29), datetime.timedelta(days=1, hours=2))


def test_first_statement_opens_a_transaction(conn, table):
    assert not conn.autocommit
    assert conn.transaction_status == raza.connection.TRANS_IDLE
    conn.execute("insert into raza_t values (1, 'a')")
    assert conn.transaction_status == raza.connection._pg.TRANS_INTRANS
    with raza.connect() as other:
        assert other.execute("select count(*) from raza_t").fetchone() == (0,)
        conn.commit()
        assert other.execute("select count(*) from raza_t").fetchone() == (1,)
    conn.execute("insert into raza_t values (2, 'b')")
    conn.rollback()
    assert conn.execute("select id from raza_t").fetchall() == [(1,)]


def test_autocommit_commits_each_statement(aconn, table):
    aconn.execute("insert into raza_t values (1, 'a')")
    assert aconn.transaction_status == raza.connection.TRANS_IDLE
    with raza.connect() as other:
        assert other.execute("select count(*) from raza_t").fetchone() == (1,)


@pytest.mark.parametrize("attr, value", [("autocommit", True), ("isolation_level", 4), ("read_only", True)])
def test_settings_refused_inside_a_transaction(conn, attr, value):
    conn.execute("select 1")
    with pytest.raises(raza.ProgrammingError):
        setattr(conn, attr, value)
    conn.rollback()
    setattr(conn, attr, value)


def test_isolation_level_and_read_only_shape_the_begin(conn, table):
    conn.isolation_level = raza.IsolationLevel.SERIALIZABLE
    conn.read_only = True
    assert conn.execute("show transaction_isolation").fetchone() == ("serializable",)
    with pytest.raises(raza.Error) as e:
        conn.execute("insert into raza_t values (1, 'a')")
    assert e.value.sqlstate == "25006"
    conn.rollback()
    conn.isolation_level = "repeatable read"
    conn.read_only = None
    assert conn.execute("show transaction_isolation").fetchone() == ("repeatable read",)
    conn.rollback()
    with pytest.raises(ValueError):
        conn.isolation_level = "sometimes"


def test_with_block_commits_rolls_back_and_closes(table):
    with raza.connect() as c:
        c.execute("insert into raza_t values (1, 'kept')")
    assert c.closed
    with pytest.raises(ZeroDivisionError):
        with raza.connect() as c:
            c.execute("insert into raza_t values (2, 'lost')")
            1 / 0
    assert c.closed
    with raza.connect() as c:
        assert c.execute("select name from raza_t").fetchall() == [("kept",)]


def test_close_is_idempotent_and_closed_connection_refuses_use(conn):
    cur = conn.cursor()
    conn.close()
    conn.close()
    assert conn.closed and not conn.broken
    for op in (conn.cursor, conn.commit, conn.rollback, lambda: conn.execute("select 1"),
               lambda: cur.execute("select 1"), lambda: conn.transaction(),
               lambda: setattr(conn, "autocommit", True)):
        with pytest.raises(raza.InterfaceError):
            op()


def test_execute_shortcut_and_connection_row_factory():
    with raza.connect(row_factory=raza.rows.dict_row) as c:
        cur = c.execute("select %s as x", (5,))
        assert isinstance(cur, raza.Cursor)
        assert cur.fetchone() == {"x": 5}
        c.row_factory = raza.rows.tuple_row
        assert c.execute("select 1").fetchone() == (1,)
