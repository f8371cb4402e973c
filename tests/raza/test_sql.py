"""raza.sql: composing statements from text, quoted names, literals and
placeholders, quoted by libpq on the connection, and run where a query goes."""

import datetime as dt
import decimal
import ipaddress
import uuid

import pytest

import raza
from raza import sql
from raza.sql import SQL, Composed, Identifier, Literal, Placeholder


@pytest.mark.parametrize("composed, expected", [
    (SQL("select 1"), "select 1"),
    (SQL("select {}").format(Literal(1)), "select 1"),
    (SQL("select {}, {}").format(42, "x"), "select 42, 'x'"),
    (SQL("{0}, {1}, {0}").format(Identifier("a"), Identifier("b")), '"a", "b", "a"'),
    (SQL("{col} = {val}").format(col=Identifier("t", "c"), val=Placeholder()), '"t"."c" = %s'),
    (SQL("{{}} {} {{x}}").format(SQL("y")), "{} y {x}"),
    (SQL("{0[1]}").format((Identifier("a"), Identifier("b"))), '"b"'),
    (SQL("no fields"), "no fields"),
    (SQL(", ").join([Identifier("a"), Identifier("b")]), '"a", "b"'),
    (SQL(", ").join(["a", 1, None]), "'a', 1, NULL"),
    (SQL(", ").join([]), ""),
    (SQL(", ").join(SQL("x") + SQL("y")), "x, y"),
    (Composed([SQL("a"), Identifier("b")]).join(", "), 'a, "b"'),
    (Composed([SQL("a"), Identifier("b")]).join(SQL(" + ")), 'a + "b"'),
    (SQL("a ") + Identifier("b") + SQL(" ") + Literal(None), 'a "b" NULL'),
    (SQL("a") + (SQL("b") + SQL("c")), "abc"),
    (SQL("?") * 3, "???"),
    (Placeholder(), "%s"),
    (Placeholder("name"), "%(name)s"),
    (Identifier('we"ird', "sch.ema"), '"we""ird"."sch.ema"'),
    (Identifier("lower"), '"lower"'),
    (Literal("it's"), "'it''s'"),
    (Literal(-5), " -5"),
])
def test_composition(aconn, composed, expected):
    assert composed.as_string(aconn) == expected


def test_structure_equality_and_repr():
    q = SQL("select {}").format(Identifier("a"))
    assert isinstance(q, Composed)
    assert q.seq == [SQL("select "), Identifier("a")]
    assert list(q) == q.seq
    assert q == SQL("select ") + Identifier("a")
    assert SQL("a") != Identifier("a") and Literal(1) != Literal(2) and Placeholder("a") == Placeholder("a")
    assert repr(Identifier("s", "t")) == "Identifier('s', 't')"
    assert repr(SQL("select ") + Placeholder("x")) == "Composed([SQL('select '), Placeholder('x')])"
    assert (Identifier("a", "b").strings, Literal(3).obj, Placeholder().name) == (("a", "b"), 3, None)
    assert len({SQL("a"), SQL("a"), Identifier("a")}) == 2


# The template misuses that str.format() refuses raise what it raises.
@pytest.mark.parametrize("template, args, kwargs", [
    ("{", (), {}),
    ("}", (), {}),
    ("{0} {}", ("a", "b"), {}),
    ("{} {0}", ("a", "b"), {}),
    ("{1}", ("a",), {}),
    ("{}", (), {}),
    ("{name}", (), {}),
    ("{0[2]}", (("a", "b"),), {}),
])
def test_format_misuse_raises_like_str_format(template, args, kwargs):
    with pytest.raises(Exception) as expected:
        template.format(*args, **kwargs)
    with pytest.raises(type(expected.value)) as got:
        SQL(template).format(*[Identifier(a) if isinstance(a, str) else a for a in args], **kwargs)
    if isinstance(expected.value, ValueError):
        assert str(got.value) == str(expected.value)


@pytest.mark.parametrize("template", ["{!r}", "{0!s}", "{:>10}", "{x:d}"])
def test_format_refuses_conversions_and_specifications(template):
    with pytest.raises(ValueError):
        SQL(template).format(Identifier("a"), x=Identifier("a"))


@pytest.mark.parametrize("make, error", [
    (lambda: SQL(b"select 1"), TypeError),
    (lambda: SQL(None), TypeError),
    (lambda: Identifier(), TypeError),
    (lambda: Identifier("a", 1), TypeError),
    (lambda: Placeholder(1), TypeError),
    (lambda: Placeholder("a)b"), ValueError),
    (lambda: SQL("a") + "b", TypeError),
    (lambda: Composed([SQL("a")]).join(1), TypeError),
])
def test_bad_arguments(make, error):
    with pytest.raises(error):
        make()


HOSTILE = [
    "it's", 'say "hi"', "back\\slash", "\\'", "'; drop table x; --", "caf\u00e9", "$$", "a\tb\nc\rd\\N", "\\N", "50%",
]


@pytest.mark.parametrize("standard", ["on", "off"])
@pytest.mark.parametrize("text", HOSTILE)
def test_hostile_names_and_values_round_trip(aconn, text, standard):
    aconn.execute(f"set standard_conforming_strings to {standard}")
    cur = aconn.execute(SQL("select {} as {}").format(Literal(text), Identifier(text)))
    assert cur.fetchone() == (text,)
    assert cur.description[0].name == text


def test_quoting_refuses_nul(aconn):
    with pytest.raises(raza.DataError):
        Literal("a\x00b").as_string(aconn)
    with pytest.raises(raza.DataError):
        Literal(["a", "b\x00"]).as_string(aconn)
    with pytest.raises(raza.ProgrammingError, match="NUL"):
        Identifier("a\x00b").as_string(aconn)
    assert Literal(b"\x00").as_string(aconn).endswith("::bytea")  # bytes go as hex


@pytest.mark.parametrize("encoding, text", [
    ("LATIN1", "caf\u00e9 '\u00ff'"),
    ("WIN1252", "\u20ac 'x\" \\"),
    ("SJIS", "\u30bd'\u8868"),  # the second byte of the first character is a backslash
    ("SQL_ASCII", "plain 'ascii' \\"),
])
def test_quoting_in_the_client_encoding(encoding, text):
    with raza.connect(client_encoding=encoding, autocommit=True) as conn:
        cur = conn.execute(SQL("select {} as {}").format(Literal(text), Identifier(text)))
        assert cur.fetchone() == (text,)
        assert cur.description[0].name == text
        assert conn.execute("show client_encoding").fetchone()[0] == encoding


def test_text_the_client_encoding_cannot_hold():
    with raza.connect(client_encoding="LATIN1") as conn:
        with pytest.raises(raza.DataError) as e:
            conn.execute(SQL("select {}").format(Literal("\u20ac")))
        assert isinstance(e.value.__cause__, UnicodeEncodeError)
        with pytest.raises(raza.ProgrammingError):
            conn.execute(SQL("select 1 as {}").format(Identifier("\u20ac")))
        assert conn.execute("select 1").fetchone() == (1,)  # nothing was sent


class Money:
    def __init__(self, cents):
        self.cents = cents


@pytest.mark.parametrize("value, pg_type", [
    (None, "unknown"),
    (True, "boolean"),
    (0, "integer"),
    (-5, "integer"),
    (2**40, "bigint"),
    (2**70, "numeric"),
    (1.5, "double precision"),
    (float("inf"), "double precision"),
    ("text", "unknown"),
    (b"\x00\x01'\\", "bytea"),
    (bytearray(b"ab"), "bytea"),
    (dt.date(2024, 1, 31), "date"),
    (dt.datetime(2024, 1, 31, 12, 30, 1, 5), "timestamp without time zone"),
    (dt.datetime(2024, 1, 31, 12, 0, tzinfo=dt.timezone(dt.timedelta(hours=2))), "timestamp with time zone"),
    (dt.time(1, 2, 3), "time without time zone"),
    (dt.timedelta(days=-1, seconds=5), "interval"),
    (decimal.Decimal("-1.50"), "numeric"),
    (decimal.Decimal("1E+2"), "numeric"),
    (decimal.Decimal("Infinity"), "numeric"),
    (uuid.UUID(int=1), "uuid"),
    (ipaddress.ip_address("::1"), "inet"),
    (ipaddress.ip_network("10.0.0.0/8"), "cidr"),
    ({"a": [1, None, "x"]}, "jsonb"),
    ([1, None, 2], "integer[]"),
    ([[1, 2**40], [3, 4]], "bigint[]"),
    (["a", 'b"c', None, "d,e}"], "text[]"),
    ([dt.date(2024, 1, 1)], "date[]"),
    ([decimal.Decimal("1.1"), 2], "numeric[]"),
])
def test_literal_values_come_back_equal_with_their_type(aconn, value, pg_type):
    row = aconn.execute(SQL("select {0}, pg_typeof({0})::text").format(Literal(value))).fetchone()
    assert row == (value, pg_type)


def test_literal_uses_the_connections_adapters(aconn):
    aconn.register_adapter(Money, lambda m: m.cents)
    assert Literal(Money(250)).as_string(aconn) == "250"
    # The types of adapted list elements are not known here: no cast.
    assert Literal([Money(1), Money(2)]).as_string(aconn) == "'{1,2}'"
    assert Literal([[None, 1]]).as_string(aconn) == "'{{NULL,1}}'::int4[]"  # other lists keep theirs
    with raza.connect() as other:  # another connection does not have them
        with pytest.raises(raza.ProgrammingError, match="adapt"):
            Literal(Money(1)).as_string(other)


@pytest.mark.parametrize("context", ["connection", "cursor", "pgconn"])
def test_context_may_be_a_connection_a_cursor_or_the_cores(aconn, context):
    ctx = {"connection": aconn, "cursor": aconn.cursor(), "pgconn": aconn.pgconn}[context]
    assert (Identifier("a") + SQL(" = ") + Literal("b")).as_string(ctx) == "\"a\" = 'b'"


def test_rendering_needs_an_open_connection(conn):
    assert SQL("select 1").as_string(None) == "select 1"  # fixed text needs no connection
    with pytest.raises(TypeError):
        Identifier("a").as_string(None)
    conn.close()
    with pytest.raises(raza.InterfaceError):
        Literal("a").as_string(conn)


def test_placeholders_take_the_parameters(aconn, table):
    cur = aconn.cursor()
    insert = SQL("insert into {} ({}) values ({})").format(
        Identifier(table), SQL(", ").join([Identifier("id"), Identifier("name")]), SQL(", ").join(Placeholder() * 2)
    )
    cur.execute(insert, (1, "one"))
    cur.executemany(insert, [(2, "two"), (3, "50%")])
    named = SQL("select {n} from {t} where {i} >= {lo} order by {i}").format(
        n=Identifier("name"), t=Identifier(table), i=Identifier("id"), lo=Placeholder("lo")
    )
    assert cur.execute(named, {"lo": 2}).fetchall() == [("two",), ("50%",)]
    # A % sign in a literal or a name stays itself when parameters are given...
    q = SQL("select {} as {}, {}::int").format(Literal("100%"), Identifier("a%s"), Placeholder())
    cur.execute(q, (7,))
    assert cur.fetchone() == ("100%", 7) and cur.description[0].name == "a%s"
    # ... and when they are not.
    assert aconn.execute(SQL("select {}").format(Literal("%s %%"))).fetchone() == ("%s %%",)


def test_composed_runs_wherever_a_query_does(aconn, table):
    ident = Identifier(table)
    aconn.execute(SQL("insert into {} values ({}, {})").format(ident, 1, "a"))
    with aconn.cursor().copy(SQL("copy {} (id, name) from stdin").format(ident)) as cp:
        cp.write_row((2, "b\tc"))
    with aconn.cursor().copy(SQL("copy (select name from {} order by id) to stdout").format(ident)) as cp:
        assert list(cp.rows()) == [("a",), ("b\tc",)]
    with aconn.transaction():
        named = aconn.cursor("c1")
        named.execute(SQL("select {} from {} where id > {}").format(Identifier("id"), ident, Placeholder()), (0,))
        assert named.fetchall() == [(1,), (2,)]
        named.close()
    query = SQL("select count(*) from {}").format(Identifier("public", table))
    assert aconn.execute(query).fetchone() == (2,)
