"""conn.info: its attributes agree with what the server says; transaction_status as an enum."""

import pytest

import raza
from raza.info import TransactionStatus, py_codec


def server(conn, sql):
    return conn.execute(sql).fetchone()[0]


@pytest.mark.parametrize("attr,sql,convert", [
    ("backend_pid", "select pg_backend_pid()", int),
    ("server_version", "select current_setting('server_version_num')", int),
    ("dbname", "select current_database()", str),
    ("user", "select current_user", str),
    ("port", "select current_setting('port')", int),
])
def test_attributes_agree_with_the_server(aconn, attr, sql, convert):
    assert getattr(aconn.info, attr) == convert(server(aconn, sql))


def test_parameter_status(aconn):
    info = aconn.info
    assert info.parameter_status("TimeZone") == server(aconn, "show timezone")
    aconn.execute("set application_name to 'raza-info'")
    assert info.parameter_status("application_name") == "raza-info"
    assert info.parameter_status("no_such_parameter") is None


@pytest.mark.parametrize("pg_name,codec", [("UTF8", "utf-8"), ("LATIN1", "iso8859-1"), ("WIN1252", "cp1252"),
                                           ("SQL_ASCII", "ascii"), ("EUC_JP", "euc_jp")])
def test_encoding_is_the_python_codec_of_the_client_encoding(aconn, pg_name, codec):
    aconn.execute(f"set client_encoding to '{pg_name}'")
    assert aconn.info.encoding == codec
    "é".encode(codec, "replace").decode(codec)  # a codec Python has


def test_unknown_encoding_names_come_back_in_lower_case():
    assert py_codec("MULE_INTERNAL") == "mule_internal"


def test_transaction_status_follows_the_transaction(conn):
    info = conn.info
    assert info.transaction_status is TransactionStatus.IDLE
    conn.execute("select 1")
    assert info.transaction_status is TransactionStatus.INTRANS
    with pytest.raises(raza.ProgrammingError):
        conn.execute("select * from no_such_table")
    assert info.transaction_status is TransactionStatus.INERROR
    conn.rollback()
    assert info.transaction_status is TransactionStatus.IDLE
    with conn.cursor().copy("copy (select 1) to stdout"):
        assert info.transaction_status is TransactionStatus.ACTIVE
    conn.close()
    assert info.transaction_status is TransactionStatus.UNKNOWN
    with pytest.raises(raza.InterfaceError):
        info.backend_pid


@pytest.mark.parametrize("form", ["conninfo", "uri"])
def test_dsn_has_no_password_and_opens_the_same_database(aconn, form):
    info = aconn.info
    if form == "uri":
        given = f"postgresql://{info.user}:secret@/{info.dbname}?host={info.host}&port={info.port}"
    else:
        given = info.dsn + " password=secret"
    c = raza.connect(given, application_name="raza-dsn")
    try:
        dsn = c.info.dsn
        assert "secret" not in dsn and "password" not in dsn
        assert "application_name=" in dsn
        with raza.connect(dsn) as again:
            assert server(again, "select current_database()") == aconn.info.dbname
            assert again.info.parameter_status("application_name") == "raza-dsn"
    finally:
        c.close()


@pytest.mark.parametrize("how", ["positional", "conninfo", "dsn"])
def test_connect_takes_the_conninfo_by_position_or_keyword(aconn, how):
    dsn = f"dbname={aconn.info.dbname} application_name=by-{how}"
    args, kwargs = ((dsn,), {}) if how == "positional" else ((), {how: dsn})
    with raza.connect(*args, **kwargs) as c:
        assert c.info.parameter_status("application_name") == f"by-{how}"
        assert c.info.dbname == aconn.info.dbname


def test_connect_refuses_conninfo_and_dsn_together():
    with pytest.raises(TypeError):
        raza.connect("dbname=x", dsn="dbname=y")
