import pytest

import _pg


@pytest.fixture(params=["module", "connection"])
def escaper(request, cnx):
    return _pg if request.param == "module" else cnx


def test_escape_string_keeps_the_argument_type(escaper):
    assert escaper.escape_string("it's") == "it''s"
    assert escaper.escape_string(b"it's") == b"it''s"
    assert escaper.escape_string("") == ""
    assert escaper.escape_string(b"") == b""


def test_escape_bytea_keeps_the_argument_type(escaper, cnx):
    cnx.query("set standard_conforming_strings to on")
    data = b"\x00\x01'a\\"
    assert _pg.unescape_bytea(escaper.escape_bytea(data).replace(b"''", b"'")) == data
    out = escaper.escape_bytea(b"ab")
    assert isinstance(out, bytes) and not out.endswith(b"\x00")
    assert isinstance(escaper.escape_bytea("ab"), str)
    assert escaper.escape_bytea("") in ("", "\\x")


def test_connection_escape_bytea_round_trips_through_the_server(cnx):
    data = bytes(range(256))
    escaped = cnx.escape_bytea(data).decode()
    assert cnx.query(f"select '{escaped}'::bytea").getresult() == [(data,)]


@pytest.mark.parametrize("name", ["escape_string", "escape_bytea"])
@pytest.mark.parametrize("bad", [bytearray(b"x"), 1, None])
def test_escape_refuses_non_text(escaper, name, bad):
    with pytest.raises(TypeError) as info:
        getattr(escaper, name)(bad)
    assert str(info.value) == f"Method {name}() expects a string as argument"


@pytest.mark.parametrize("bad", [bytearray(b"x"), 1, None])
def test_unescape_bytea_refuses_non_text(bad):
    with pytest.raises(TypeError) as info:
        _pg.unescape_bytea(bad)
    assert str(info.value) == "Method unescape_bytea() expects a string as argument"


def test_module_versions_refuse_non_ascii_str(cnx):
    with pytest.raises(UnicodeEncodeError):
        _pg.escape_string("caf\u00e9")
    with pytest.raises(UnicodeEncodeError):
        _pg.escape_bytea("caf\u00e9")
    assert cnx.escape_string("caf\u00e9's") == "caf\u00e9''s"


def test_unescape_bytea():
    assert _pg.unescape_bytea("\\x6869") == b"hi"
    assert _pg.unescape_bytea(b"\\x6869") == b"hi"
    assert _pg.unescape_bytea(b"a\\000b") == b"a\x00b"
    assert _pg.unescape_bytea(b"ab\x00cd") == b"ab"
    assert _pg.unescape_bytea("") == b""


def test_escaped_string_is_safe_in_sql(cnx):
    nasty = "'; drop table x; --"
    assert cnx.query(f"select '{cnx.escape_string(nasty)}'").getresult() == [(nasty,)]


@pytest.mark.parametrize("text", ["a\x00b", b"a\x00b", "\x00", b"it's\x00"])
def test_escape_string_refuses_nul(escaper, text):
    with pytest.raises(ValueError, match="^String contains a NUL byte$"):
        escaper.escape_string(text)


def test_connection_escaping_works_on_a_lost_connection(lost_cnx):
    # The text is taken in the client encoding the server reported last.
    assert lost_cnx.escape_string("caf\u00e9's") == "caf\u00e9''s"
    assert lost_cnx.escape_string(b"it's") == b"it''s"
    assert lost_cnx.escape_bytea("ab") == "\\x6162"
    assert lost_cnx.escape_bytea(b"\x00") == b"\\x00"


# Quoting with the connection's rules: escape_identifier and escape_literal.

HOSTILE = ["plain", "it's", 'say "hi"', "back\\slash", "\\'", "'; drop table x; --", "caf\u00e9", "", "$$", "\n\t"]


@pytest.mark.parametrize("standard", ["on", "off"])
@pytest.mark.parametrize("text", HOSTILE)
def test_escape_literal_round_trips_through_the_server(cnx, text, standard):
    cnx.query(f"set standard_conforming_strings to {standard}")
    quoted = cnx.escape_literal(text)
    assert cnx.query(f"select {quoted}").getresult() == [(text,)]
    assert cnx.escape_literal(text.encode()) == quoted.encode()


@pytest.mark.parametrize("text", [t for t in HOSTILE if t])
def test_escape_identifier_round_trips_through_the_server(cnx, text):
    quoted = cnx.escape_identifier(text)
    assert quoted.startswith('"') and quoted.endswith('"')
    assert cnx.query(f"select 1 as {quoted}").listfields() == (text,)
    assert cnx.escape_identifier(text.encode()) == quoted.encode()


@pytest.mark.parametrize("encoding, text", [
    ("LATIN1", "caf\u00e9 '\u00ff'"),
    ("WIN1252", "\u20ac 'x'"),
    # Shift JIS: the second byte of this character is a backslash, which
    # must be kept as it is, not doubled.
    ("SJIS", "\u30bd'\u8868"),
])
def test_quoting_in_the_client_encoding(cnx, encoding, text):
    cnx.query(f"set client_encoding to '{encoding}'")
    assert cnx.query(f"select {cnx.escape_literal(text)}").getresult() == [(text,)]
    assert cnx.query(f"select 1 as {cnx.escape_identifier(text)}").listfields() == (text,)


def test_quoting_refuses_what_libpq_cannot_quote(cnx):
    cnx.query("set client_encoding to 'LATIN1'")
    with pytest.raises(UnicodeEncodeError):
        cnx.escape_literal("\u20ac")
    cnx.query("set client_encoding to 'UTF8'")
    # Bytes that are not UTF-8: libpq refuses them with its own message.
    for name in ("escape_literal", "escape_identifier"):
        with pytest.raises(ValueError, match="multibyte"):
            getattr(cnx, name)(b"\xe9t\xe9")


@pytest.mark.parametrize("name", ["escape_literal", "escape_identifier"])
@pytest.mark.parametrize("text", ["a\x00b", b"a\x00b", "\x00"])
def test_quoting_refuses_nul(cnx, name, text):
    with pytest.raises(ValueError, match="^String contains a NUL byte$"):
        getattr(cnx, name)(text)


@pytest.mark.parametrize("name", ["escape_literal", "escape_identifier"])
@pytest.mark.parametrize("bad", [bytearray(b"x"), 1, None])
def test_quoting_refuses_non_text(cnx, name, bad):
    with pytest.raises(TypeError) as info:
        getattr(cnx, name)(bad)
    assert str(info.value) == f"Method {name}() expects a string as argument"


def test_quoting_on_a_closed_connection(cnx):
    cnx.close()
    for name in ("escape_literal", "escape_identifier"):
        with pytest.raises(TypeError, match="Connection is not valid"):
            getattr(cnx, name)("x")
