"""Errors: classes by SQLSTATE class, sqlstate and diag, lost and closed connections."""

import pytest

import raza


@pytest.mark.parametrize("sql, cls, state", [
    ("select 1 / 0", raza.DataError, "22012"),
    ("select 'x'::int", raza.DataError, "22P02"),
    ("select * from no_such_table", raza.ProgrammingError, "42P01"),
    ("selec 1", raza.ProgrammingError, "42601"),
    ("insert into raza_t values (1, 'a'), (1, 'b')", raza.IntegrityError, "23505"),
    ("insert into raza_t values (null, 'a')", raza.IntegrityError, "23502"),
    ("do $$ begin raise exception using errcode = '40001'; end $$", raza.OperationalError, "40001"),
    ("do $$ begin raise exception using errcode = '0A000'; end $$", raza.NotSupportedError, "0A000"),
    ("do $$ begin raise exception using errcode = 'XX000'; end $$", raza.InternalError, "XX000"),
])
def test_class_by_sqlstate(aconn, table, sql, cls, state):
    with pytest.raises(cls) as e:
        aconn.execute(sql)
    assert e.value.sqlstate == state == e.value.diag.sqlstate
    assert isinstance(e.value, raza.DatabaseError)


def test_diag_fields(aconn, table):
    aconn.execute("alter table raza_t add constraint short check (length(name) < 3)")
    with pytest.raises(raza.IntegrityError) as e:
        aconn.execute("insert into raza_t values (%s, %s)", (1, "long name"))
    d = e.value.diag
    assert (d.constraint_name, d.table_name, d.severity) == ("short", "raza_t", "ERROR")
    assert "violates check constraint" in d.message_primary
    assert d.message_detail.startswith("Failing row contains")
    with pytest.raises(raza.IntegrityError) as e:
        aconn.execute("insert into raza_t values (null, 'a')")
    assert e.value.diag.column_name == "id"
    with pytest.raises(raza.ProgrammingError) as e:
        aconn.execute("select nosuchcolumn from raza_t")
    assert e.value.diag.statement_position == "8"
    with pytest.raises(raza.Error) as e:
        aconn.execute("do $$ begin raise exception 'boom' using hint = 'try again', detail = 'd'; end $$")
    assert (e.value.diag.message_hint, e.value.diag.message_detail) == ("try again", "d")


def test_lost_connection_is_operational_and_closes(conn, aconn):
    pid = conn.execute("select pg_backend_pid()").fetchone()[0]
    cur = conn.cursor()
    aconn.execute("select pg_terminate_backend(%s::int)", (pid,))
    with pytest.raises(raza.OperationalError):
        cur.execute("select 1")
    assert conn.closed and conn.broken
    with pytest.raises(raza.InterfaceError):
        cur.execute("select 1")
    with pytest.raises(raza.InterfaceError):
        conn.commit()
    conn.close()


def test_lost_connection_during_copy(conn, aconn):
    pid = conn.execute("select pg_backend_pid()").fetchone()[0]
    conn.commit()
    aconn.execute("select pg_terminate_backend(%s::int)", (pid,))
    with pytest.raises(raza.OperationalError):
        with conn.cursor().copy("copy (select 1) to stdout") as cp:
            cp.read()
    assert conn.closed


def test_core_errors_are_caught_as_raza_errors(aconn):
    import _pg

    cnx = aconn.pgconn
    with pytest.raises(raza.Error):
        cnx.query("select 1 / 0")
    assert raza.DataError is _pg.DataError
