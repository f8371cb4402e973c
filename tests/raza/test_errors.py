"""Errors: classes by SQLSTATE class, sqlstate and diag, lost and closed connections."""

import io

import pytest

import pg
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


def _copy_in(data):
    def run(cur):
        with cur.copy("copy raza_t from stdin") as cp:
            for chunk in data:
                if isinstance(chunk, str):
                    cp.write(chunk)
                else:
                    cp.write_row(chunk)
    return run


def _copy_out(cur):
    with cur.copy("copy (select 1 / (3 - i) from generate_series(1, 5) i) to stdout") as cp:
        for _ in cp:
            pass


# Server errors met inside a COPY: when the data is sent, when the COPY ends,
# while rows are read.
@pytest.mark.parametrize("run, cls, state", [
    (_copy_in([(1, "a"), (1, "b")]), raza.IntegrityError, "23505"),
    (_copy_in(["x\ty\n"]), raza.DataError, "22P02"),
    (_copy_in(["1\tabc\textra\n"]), raza.DataError, "22P04"),
    (lambda cur: cur.copy_from(io.StringIO("2\tb\n2\tc\n"), "raza_t"), raza.IntegrityError, "23505"),
    (_copy_out, raza.DataError, "22012"),
], ids=["duplicate-key", "bad-integer", "extra-column", "copy_from", "copy-to-fails-midway"])
def test_copy_errors_have_the_class_sqlstate_and_diag_of_the_server_error(aconn, table, run, cls, state):
    with pytest.raises(cls) as e:
        run(aconn.cursor())
    assert e.value.sqlstate == state == e.value.diag.sqlstate
    assert type(e.value) is raza.errors.lookup(state)
    assert e.value.diag.severity == "ERROR" and e.value.diag.message_primary in str(e.value)
    if cls is raza.IntegrityError:
        assert (e.value.diag.constraint_name, e.value.diag.table_name) == ("raza_t_pkey", "raza_t")
    assert aconn.execute("select count(*) from raza_t").fetchone() == (0,)


@pytest.mark.parametrize("code", [
    "0A000", "20000", "21000", "22012", "23505", "24000", "25P02", "26000", "27000", "28000", "2B000",
    "2D000", "2F000", "34000", "38000", "39000", "3B000", "3D000", "3F000", "40001", "42601", "44000",
    "53200", "57014", "58000", "F0000", "HV000", "P0001", "XX000", "72000", "0B000", "08006",
    "22999", "23999",
])
def test_server_errors_have_the_class_of_their_sqlstate(aconn, code):
    """Raised by execute() or met in a COPY, a server error is an instance of its
    code's class in raza.errors, which derives from the DB-API class."""
    from raza import errors
    from raza._errclass import copy_error

    # A code the list doesn't have (a newer server's) takes its SQLSTATE class's base.
    cls = errors._class_for_sqlstate(code, None)
    with pytest.raises(raza.Error) as e:
        aconn.execute(f"do $$ begin raise exception using errcode = '{code}'; end $$")
    assert type(e.value) is cls and e.value.sqlstate == e.value.diag.sqlstate == code
    copied = OSError("copy failed")
    copied.sqlstate = code
    assert type(copy_error(copied)) is cls
    assert not aconn.closed and aconn.execute("select 1").fetchone() == (1,)


# Each way raza or pg sends a statement to the server.
@pytest.mark.parametrize("run", [
    lambda c: c.execute("SET statement_timeout = 50; SELECT pg_sleep(1)"),
    lambda c: c.execute("select 1; select 1 / 0"),
    lambda c: c.execute("select 1 / %s", (0,)),
    lambda c: c.cursor("named").execute("select 1 / 0"),
    lambda c: c.pgconn.query("select 1 / 0"),
    lambda c: c.pgconn.source().execute("select 1 / 0"),
], ids=["several-statements", "several-statements-second-fails", "parameters", "named-cursor",
        "pg-query", "pg-source"])
def test_every_server_error_has_sqlstate_and_diag(aconn, run):
    with pytest.raises(raza.DatabaseError) as e:
        run(aconn)
    d = e.value.diag
    assert e.value.sqlstate in ("57014", "22012") and d.sqlstate == e.value.sqlstate
    assert d.severity == "ERROR" and d.message_primary in str(e.value)


@pytest.fixture
def closed_port():
    """A loopback TCP port that refuses connections: bound, never listening."""
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


def _closed(c):
    c.close()
    return c


# Errors that the client finds before or without the server.
@pytest.mark.parametrize("run, cls", [
    (lambda c, port: c.execute("select %s, %s", (1,)), raza.ProgrammingError),
    (lambda c, port: c.execute("select %(a)s", {}), raza.ProgrammingError),
    (lambda c, port: c.execute("select %s", (object(),)), raza.ProgrammingError),
    (lambda c, port: c.cursor().fetchone(), raza.ProgrammingError),
    (lambda c, port: raza.connect(host="127.0.0.1", port=port), raza.OperationalError),
    (lambda c, port: _closed(c).execute("select 1"), raza.InterfaceError),
    (lambda c, port: _closed(c).commit(), raza.InterfaceError),
    (lambda c, port: _closed(c.cursor()).execute("select 1"), raza.InterfaceError),
    (lambda c, port: c.cursor("n").executemany("select 1", []), raza.NotSupportedError),
    (lambda c, port: pg.connect(host="127.0.0.1", port=port), raza.InternalError),
], ids=["too-few-parameters", "missing-name", "unadaptable", "fetch-before-execute", "refused",
        "closed-connection", "commit-on-closed", "closed-cursor", "named-executemany", "pg-refused"])
def test_errors_found_by_the_client_have_sqlstate_none(conn, closed_port, run, cls):
    with pytest.raises(cls) as e:
        run(conn, closed_port)
    assert e.value.sqlstate is None and e.value.diag is None


@pytest.mark.parametrize("cls", [raza.Error, raza.Warning, raza.InterfaceError, raza.DatabaseError,
                                 raza.OperationalError, raza.IntegrityError])
def test_an_error_made_by_hand_has_sqlstate_and_diag_none(cls):
    assert (cls("m").sqlstate, cls("m").diag) == (None, None)
