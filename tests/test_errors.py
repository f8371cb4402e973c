import pytest

import _pg

CODES = [
    ("0A000", "NotSupportedError"), ("01000", "DatabaseError"), ("08006", "DatabaseError"),
    ("0B000", "DatabaseError"), ("0Z000", "DatabaseError"),
    ("20000", "ProgrammingError"), ("21000", "ProgrammingError"), ("22012", "DataError"),
    ("23505", "IntegrityError"), ("24000", "InternalError"), ("25001", "InternalError"),
    ("26000", "OperationalError"), ("27000", "OperationalError"), ("28000", "OperationalError"),
    ("2B000", "InternalError"), ("2D000", "InternalError"), ("2F000", "InternalError"),
    ("2C000", "DatabaseError"), ("2G000", "DatabaseError"),
    ("34000", "OperationalError"), ("38000", "InternalError"), ("39000", "InternalError"),
    ("3B000", "InternalError"), ("3D000", "ProgrammingError"), ("3F000", "ProgrammingError"),
    ("3C000", "DatabaseError"), ("40001", "OperationalError"), ("42601", "ProgrammingError"),
    ("44000", "ProgrammingError"), ("45000", "DatabaseError"), ("53100", "OperationalError"),
    ("57014", "OperationalError"), ("5Z000", "OperationalError"), ("F0000", "InternalError"),
    ("FZ000", "InternalError"), ("HV000", "OperationalError"), ("H1234", "OperationalError"),
    ("P0001", "InternalError"), ("PZ999", "InternalError"), ("XX000", "InternalError"),
    ("X1234", "InternalError"), ("1A000", "DatabaseError"), ("72000", "DatabaseError"),
    ("Z0000", "DatabaseError"),
]


@pytest.mark.parametrize("code, cls", CODES)
def test_sqlstate_selects_the_exception_class(cnx, code, cls):
    with pytest.raises(_pg.DatabaseError) as info:
        cnx.query(f"do $$ begin raise exception 'boom' using errcode = '{code}'; end $$")
    assert type(info.value) is getattr(_pg, cls)
    assert info.value.sqlstate == code
    message = info.value.args[0]
    assert isinstance(message, str) and "boom" in message


def test_real_failures(cnx):
    cnx.query("create temporary table uniq (x int primary key)")
    cnx.query("insert into uniq values (1)")
    with pytest.raises(_pg.IntegrityError) as info:
        cnx.query("insert into uniq values (1)")
    assert info.value.sqlstate == "23505"
    with pytest.raises(_pg.DataError) as info:
        cnx.query("select 1/0")
    assert info.value.sqlstate == "22012"
    with pytest.raises(_pg.ProgrammingError) as info:
        cnx.query("selec 1")
    assert info.value.sqlstate == "42601"
    assert "syntax error" in info.value.args[0]


def test_undecodable_server_message_gives_bytes(cnx):
    cnx.query("set client_encoding to 'SQL_ASCII'")
    with pytest.raises(_pg.InternalError) as info:
        cnx.query(b"do $$ begin raise exception 'caf\xc3\xa9'; end $$")
    message = info.value.args[0]
    assert isinstance(message, bytes) and b"caf\xc3\xa9" in message
    assert info.value.sqlstate == "P0001"


def test_sql_ascii_text_with_high_bytes_fails_to_decode(cnx):
    import json

    cnx.query("set client_encoding to 'SQL_ASCII'")
    with pytest.raises(UnicodeEncodeError):
        cnx.query("select 'caf\u00e9'")
    q = cnx.query(b"select 'caf\xc3\xa9'::text as t, '[\"caf\xc3\xa9\"]'::json as j")
    # text (and json read as text) falls back to bytes; decoded json has no fallback
    assert q.getresult() == [(b"caf\xc3\xa9", b'["caf\xc3\xa9"]')]
    _pg.set_jsondecode(json.loads)
    with pytest.raises(UnicodeDecodeError):
        q.getresult()
