"""The pg package: the core's names, exceptions that pickle, connect() with
libpq's keywords over make_dsn() and conninfo_parse(), and named-tuple rows."""

import os
import pickle
import subprocess
import sys

import pytest

import _pg
import pg

EXCEPTIONS = ["Error", "Warning", "InterfaceError", "DatabaseError", "InternalError",
              "OperationalError", "ProgrammingError", "IntegrityError", "DataError",
              "NotSupportedError"]


def test_every_public_name_of_the_core_is_in_pg():
    public = [name for name in dir(_pg) if not name.startswith("_")]
    assert {"Connection", "Query", "Notice", "Source", "connect", "cast_array",
            "TRANS_INERROR", "version"} <= set(public)
    for name in public:
        if name != "connect":
            assert getattr(pg, name) is getattr(_pg, name), name
    assert pg.__version__ is _pg.__version__


def test_types_are_those_of_the_core_objects(cnx):
    notices = []
    cnx.set_notice_receiver(notices.append)
    cnx.query("do $$ begin raise notice 'n'; end $$")
    assert type(cnx) is pg.Connection
    assert type(cnx.query("select 1")) is pg.Query
    assert type(cnx.source()) is pg.Source
    assert type(notices[0]) is pg.Notice


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_exception_classes_pickle_with_message_and_sqlstate(name):
    cls = getattr(pg, name)
    error = cls("something went wrong: é")
    error.sqlstate = "XX000"
    back = pickle.loads(pickle.dumps(error))
    assert type(back) is cls and back.args == error.args and back.sqlstate == "XX000"


@pytest.mark.parametrize("sql, cls, sqlstate", [
    ("select 1/0", pg.DataError, "22012"),
    ("select * from no_such_table", pg.ProgrammingError, "42P01"),
    ("create temporary table u (i int primary key); insert into u values (1), (1)",
     pg.IntegrityError, "23505"),
])
def test_server_errors_pickle_with_their_sqlstate(cnx, sql, cls, sqlstate):
    with pytest.raises(cls) as info:
        cnx.query(sql)
    back = pickle.loads(pickle.dumps(info.value))
    assert type(back) is cls
    assert str(back) == str(info.value) and back.sqlstate == sqlstate


def test_typed_errors_pickle_with_their_diagnostics(cnx):
    cnx.query("create temporary table v (i int constraint v_positive check (i > 0))")
    with pytest.raises(pg.IntegrityError) as info:
        pg.typed_execute(cnx, "insert into v values ($1)", [-1])
    back = pickle.loads(pickle.dumps(info.value))
    assert type(back) is pg.IntegrityError and back.sqlstate == "23514"
    assert back.diag == info.value.diag and back.diag.constraint_name == "v_positive"


def test_conninfo_parse_reads_strings_and_uris():
    info = pg.conninfo_parse("host=db port=5433 application_name='a b'")
    assert (info["host"], info["port"], info["application_name"]) == ("db", "5433", "a b")
    assert "sslmode" in info and info["sslmode"] is None  # every keyword, unset ones None
    uri = pg.conninfo_parse("postgresql://me:secret@db:6543/base?sslmode=disable&connect_timeout=3")
    assert (uri["user"], uri["password"], uri["host"], uri["port"], uri["dbname"],
            uri["sslmode"], uri["connect_timeout"]) == (
        "me", "secret", "db", "6543", "base", "disable", "3")
    assert pg.conninfo_parse("") == dict.fromkeys(info)


@pytest.mark.parametrize("arg, cls, message", [
    ("nosuchkey=1", pg.ProgrammingError, 'invalid connection option "nosuchkey"'),
    ("host='db", pg.ProgrammingError, "unterminated quoted string in connection info string"),
    ("host", pg.ProgrammingError, 'missing "=" after "host" in connection info string'),
    ("postgresql://[::1", pg.ProgrammingError, "end of string reached"),
    ("host=a\0b", ValueError, "without NUL"),
    (b"host=a", TypeError, "expects a string"),
    (None, TypeError, "expects a string"),
])
def test_conninfo_parse_errors(arg, cls, message):
    with pytest.raises(cls, match=message) as info:
        pg.conninfo_parse(arg)
    if issubclass(cls, pg.Error):
        assert info.value.sqlstate is None


def parsed(dsn):
    return {key: value for key, value in pg.conninfo_parse(dsn).items() if value is not None}


@pytest.mark.parametrize("dsn, kwargs, expected", [
    (None, {}, {}),
    ("host=a port=1", {"port": 5432, "user": None}, {"host": "a", "port": "5432"}),
    ("postgresql://u@h/db", {"dbname": "other"}, {"user": "u", "host": "h", "dbname": "other"}),
    ("mydb", {"host": "h"}, {"dbname": "mydb", "host": "h"}),
    ("my=db", None, None),  # a string with "=" is a connection string: refused below
    (None, {"opt": "-c x=1", "passwd": "p"}, {"options": "-c x=1", "password": "p"}),
    (None, {"password": "it's a \\ test", "application_name": ""},
     {"password": "it's a \\ test", "application_name": ""}),
    (None, {"options": "-c search_path='a b'"}, {"options": "-c search_path='a b'"}),
])
def test_make_dsn_merges_keywords_over_the_string(dsn, kwargs, expected):
    if expected is None:
        with pytest.raises(pg.ProgrammingError):
            pg.make_dsn(dsn)
        return
    assert parsed(pg.make_dsn(dsn, **kwargs)) == expected


@pytest.mark.parametrize("dsn", ["postgresql://u@h:1/db?sslmode=disable", "host=a  port=1"])
def test_make_dsn_keeps_a_string_with_nothing_to_merge(dsn):
    assert pg.make_dsn(dsn) == dsn
    assert pg.make_dsn(dsn, user=None) == dsn


def test_make_dsn_refuses_unknown_keywords_and_bad_types():
    with pytest.raises(pg.ProgrammingError, match='invalid connection option "hots"'):
        pg.make_dsn("host=a", hots="b")
    with pytest.raises(TypeError):
        pg.make_dsn(b"host=a")


@pytest.mark.parametrize("dsn, kwargs", [
    ("postgresql:///{db}?password=%ff", {"connect_timeout": 10}),
    ("postgresql:///{db}?password=%ff&application_name=caf%e9", {}),
    ("dbname={db} password='\udcff\udce9'", {}),
    ("{db}", {"password": "p\udcffq", "user": None}),
])
def test_bytes_that_are_not_utf8_round_trip(cnx, dsn, kwargs):
    dsn = dsn.format(db=cnx.db)
    merged = pg.make_dsn(dsn, **kwargs)
    given = parsed(dsn) if pg._is_conninfo(dsn) else {"dbname": dsn}
    assert parsed(merged) == {**given, **{k: str(v) for k, v in kwargs.items() if v is not None}}
    import raza

    for connect in pg.connect, raza.connect:
        connected = connect(dsn, **kwargs)
        connected.close()


def current(cnx, setting):
    return cnx.query(f"select current_setting('{setting}')").getresult()[0][0]


def test_connect_with_keywords_and_strings():
    dbname = os.environ.get("PGDATABASE")  # None: libpq's default, the keyword is dropped
    name = "it's \\ me"
    cnx = pg.connect(application_name=name, options="-c search_path=other,public",
                     connect_timeout=10, dbname=dbname)
    try:
        assert current(cnx, "application_name") == name
        assert current(cnx, "search_path") == "other,public"
        assert type(cnx) is pg.Connection
    finally:
        cnx.close()
    # the keyword wins over the string; a URI works as the string
    cnx = pg.connect("application_name=fromstring", application_name="fromkeyword")
    try:
        assert current(cnx, "application_name") == "fromkeyword"
        db = cnx.db
    finally:
        cnx.close()
    cnx = pg.connect(f"postgresql:///{db}?application_name=uri")
    try:
        assert current(cnx, "application_name") == "uri" and cnx.db == db
    finally:
        cnx.close()


def test_connect_failures():
    with pytest.raises(pg.ProgrammingError):
        pg.connect(no_such_keyword="x")
    with pytest.raises(pg.Error):
        pg.connect(port=1, host="/nonexistent-socket-dir")


def test_namedresult_fields_are_the_column_names(cnx):
    q = cnx.query("select 1 as id, 'x' as name, null as \"two words\", 2 as id, 3 as \"class\", "
                  "4 as _hidden")
    [row] = q.namedresult()
    assert row == (1, "x", None, 2, 3, 4)
    assert row._fields == ("id", "name", "_2", "_3", "_4", "_5")
    assert row.id == 1 and row.name == "x"
    again = cnx.query("select 5 as id, 'y' as name, null as \"two words\", 6 as id, 7 as \"class\", "
                      "8 as _hidden").namedresult()
    assert type(again[0]) is type(row)  # one class per tuple of names
    assert cnx.query("select 1 as a where false").namedresult() == []
    assert [r.n for r in cnx.query("select generate_series(1, 3) as n").namedresult()] == [1, 2, 3]


def run_python(code):
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_import_changes_no_setting_but_namedresult():
    out = run_python(
        "import _pg\n"
        "names = ['decimal', 'decimal_point', 'bool', 'array', 'bytea_escaped', 'jsondecode',"
        " 'datestyle']\n"
        "before = [getattr(_pg, 'get_' + n)() for n in names]\n"
        "import pg\n"
        "assert [getattr(_pg, 'get_' + n)() for n in names] == before\n"
        "print(_pg.get_namedresult() is pg._namedresult)\n")
    assert out.strip() == "True"


def test_import_keeps_a_namedresult_already_set():
    out = run_python("import _pg\nf = lambda q: 'mine'\n_pg.set_namedresult(f)\nimport pg\n"
                     "print(_pg.get_namedresult() is f)\n")
    assert out.strip() == "True"


def test_typed_example_runs():
    example = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "typed_example.py")
    done = subprocess.run([sys.executable, example], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["ann: 8", "bob: 4", "error 22012"]


def test_pg_source_copy_error_carries_sqlstate_and_diag(cnx):
    """The core's OSError for a failed COPY keeps what the server said."""
    cnx.query("create temporary table u (i int primary key)")
    src = cnx.source()
    src.execute("copy u from stdin")
    src.putdata(b"1\n1\n")
    with pytest.raises(OSError) as e:
        src.putdata(None)
    assert e.value.sqlstate == "23505" == e.value.diag.sqlstate
    assert e.value.diag.constraint_name == "u_pkey"
    assert cnx.query("select 1").getresult() == [(1,)]


def test_inserttable_error_carries_sqlstate_and_diag(cnx):
    cnx.query("create temporary table w (i int primary key)")
    with pytest.raises(OSError) as e:
        cnx.inserttable("w", [(1,), (1,)])
    assert e.value.sqlstate == "23505" == e.value.diag.sqlstate
    assert e.value.diag.constraint_name == "w_pkey"
