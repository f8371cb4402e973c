"""typed_execute(): Python values as the server sees them, adapters, errors
with their diagnostics, and bad input that must fail cleanly."""

import datetime
import decimal
import enum
import ipaddress
import json
import uuid

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import _pg

D = decimal.Decimal
UTC = datetime.timezone.utc
IST = datetime.timezone(datetime.timedelta(hours=5, minutes=30))


@pytest.fixture
def db(cnx):
    cnx.query("set timezone to 'UTC'")
    return cnx


def view(cnx, value, adapters=None):
    """The server's text of the parameter and the type it was sent as."""
    return _pg.typed_execute(cnx, "select $1::text, pg_typeof($1)::text", (value,), adapters).fetch()[0]


class Json:
    """What raza's Json wrapper looks like to the dumpers."""
    __raza_json__ = True

    def __init__(self, obj, dumps=None):
        self.obj = obj
        if dumps is not None:
            self.dumps = dumps


class Colour(enum.IntEnum):
    RED = 7


class Digits(int):
    def __str__(self):
        return "not digits"


class Index:
    """An integer of another library: only __index__ says it is one."""

    def __index__(self):
        return 2**70


mv_strided = memoryview(b"abcdef")[::2]


@pytest.mark.parametrize("value, text, typ", [
    (None, None, "text"),
    (1, "1", "integer"),
    (2**31 - 1, "2147483647", "integer"),
    (-2**31, "-2147483648", "integer"),
    (2**31, "2147483648", "bigint"),
    (-2**31 - 1, "-2147483649", "bigint"),
    (-2**63, "-9223372036854775808", "bigint"),
    (2**63, "9223372036854775808", "numeric"),
    (10**100, str(10**100), "numeric"),
    (Colour.RED, "7", "integer"),
    (Digits(12), "12", "integer"),
    (Index(), str(2**70), "numeric"),
    (True, "true", "boolean"),
    (False, "false", "boolean"),
    (1.5, "1.5", "double precision"),
    (-0.0, "-0", "double precision"),
    (1e300, "1e+300", "double precision"),
    (float("nan"), "NaN", "double precision"),
    (float("inf"), "Infinity", "double precision"),
    (float("-inf"), "-Infinity", "double precision"),
    (D("1.10"), "1.10", "numeric"),
    (D("-1E+3"), "-1000", "numeric"),
    (D("NaN"), "NaN", "numeric"),
    (D("Infinity"), "Infinity", "numeric"),
    (D("-Infinity"), "-Infinity", "numeric"),
    ("héllo wörld €", "héllo wörld €", "text"),
    ("", "", "text"),
    (b"a\x00b\xff", "\\x6100 62ff".replace(" ", ""), "bytea"),
    (b"", "\\x", "bytea"),
    (bytearray(b"\x00\x01"), "\\x0001", "bytea"),
    (memoryview(b"xyz"), "\\x78797a", "bytea"),
    (mv_strided, "\\x616365", "bytea"),
    (datetime.date(2024, 2, 29), "2024-02-29", "date"),
    (datetime.date(1, 1, 1), "0001-01-01", "date"),
    (datetime.datetime(2024, 1, 2, 3, 4, 5), "2024-01-02 03:04:05", "timestamp without time zone"),
    (datetime.datetime(9999, 12, 31, 23, 59, 59, 999999), "9999-12-31 23:59:59.999999",
     "timestamp without time zone"),
    (datetime.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=IST), "2024-01-01 21:34:05.000006+00",
     "timestamp with time zone"),
    (datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone(-datetime.timedelta(hours=3, seconds=30))),
     "2024-01-02 03:00:30+00", "timestamp with time zone"),
    (datetime.time(1, 2, 3), "01:02:03", "time without time zone"),
    (datetime.time(1, 2, 3, 400, tzinfo=IST), "01:02:03.0004+05:30", "time with time zone"),
    (datetime.timedelta(days=-1, seconds=5, microseconds=7), "-1 days +00:00:05.000007", "interval"),
    (datetime.timedelta(days=400, hours=1), "400 days 01:00:00", "interval"),
    (datetime.timedelta(0), "00:00:00", "interval"),
    (uuid.UUID(int=2**128 - 1), "ffffffff-ffff-ffff-ffff-ffffffffffff", "uuid"),
    (ipaddress.ip_address("10.1.2.3"), "10.1.2.3/32", "inet"),
    (ipaddress.ip_address("::1"), "::1/128", "inet"),
    (ipaddress.ip_interface("10.1.2.3/24"), "10.1.2.3/24", "inet"),
    (ipaddress.ip_network("2001:db8::/32"), "2001:db8::/32", "cidr"),
    ({"a": [1, None], "é": "x"}, '{"a": [1, null], "é": "x"}', "jsonb"),
    (Json([1, "two"]), '[1, "two"]', "jsonb"),
    (Json({"k": 1}, dumps=lambda o: json.dumps(o, separators=(",", ":"))), '{"k": 1}', "jsonb"),
    ([1, None, 3], "{1,NULL,3}", "integer[]"),
    ([[1, 2], [None, 4]], "{{1,2},{NULL,4}}", "integer[]"),
    ([1, 2**40], "{1,1099511627776}", "bigint[]"),
    ([2**40, 1], "{1099511627776,1}", "bigint[]"),
    ([1, 2**40, 2**70], "{1,1099511627776,1180591620717411303424}", "numeric[]"),
    ([[1], [2**40], [2**70]], "{{1},{1099511627776},{1180591620717411303424}}", "numeric[]"),
    ([1, 2**70], "{1,1180591620717411303424}", "numeric[]"),
    (["a", 'b"c', "d\\e", None, "NULL", "", "x y,{}"], '{a,"b\\"c","d\\\\e",NULL,"NULL","","x y,{}"}',
     "text[]"),
    ([None, True], "{NULL,t}", "boolean[]"),
    ([1.5, float("nan")], "{1.5,NaN}", "double precision[]"),
    ([D("1.5")], "{1.5}", "numeric[]"),
    ([b"\x00\x01", b""], '{"\\\\x0001","\\\\x"}', "bytea[]"),
    ([datetime.date(2024, 1, 2)], "{2024-01-02}", "date[]"),
    ([datetime.datetime(2024, 1, 2, tzinfo=UTC)], '{"2024-01-02 00:00:00+00"}', "timestamp with time zone[]"),
    ([uuid.UUID(int=1)], "{00000000-0000-0000-0000-000000000001}", "uuid[]"),
    ([ipaddress.ip_network("10.0.0.0/8")], "{10.0.0.0/8}", "cidr[]"),
    ([{"a": 1}], '{"{\\"a\\": 1}"}', "jsonb[]"),
    ([], "{}", "text"),
    ([None], "{NULL}", "text"),
])
def test_value_as_the_server_sees_it(db, value, text, typ):
    assert view(db, value) == (text, typ)


text = st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\x00"))
scalars = st.one_of(st.none(), st.integers(-2**63, 2**63 - 1), text, st.binary(), st.booleans(),
                    st.floats(allow_nan=False))
# Lists with at least one element that gives them a type: the others go out
# as '{}' or '{NULL}' typed unknown, which the server takes for text.
typed = lambda lst: any(x is not None for x in (sum(lst, []) if lst and isinstance(lst[0], list) else lst))
values = st.one_of(scalars, st.integers(2**63, 2**200), st.lists(st.one_of(st.none(), text)).filter(typed),
                   st.lists(st.integers(-2**63, 2**63 - 1), min_size=1),
                   st.lists(st.lists(st.one_of(st.none(), st.binary()), min_size=2, max_size=2),
                            min_size=1).filter(typed))


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(value=values)
def test_values_come_back_as_sent(db, value):
    assert _pg.typed_execute(db, "select $1", (value,)).fetch() == [(value,)]


def test_bytes_with_nuls_come_back_whole(db):
    data = bytes(range(256)) * 3
    assert _pg.typed_execute(db, "select length($1), md5($1)", (data,)).fetch()[0] == (
        768, __import__("hashlib").md5(data).hexdigest())


def test_str_parameter_type_is_inferred_by_the_server(db):
    db.query("create temp table inferred (d date, n int4, a int4[])")
    _pg.typed_execute(db, "insert into inferred values ($1, $2, $3)", ("2024-05-06", "42", [1, 2]))
    assert db.query("select d::text, n, a::text from inferred").getresult() == [("2024-05-06", 42, "{1,2}")]


def test_params_may_be_any_sequence_or_none(db):
    assert _pg.typed_execute(db, "select $1::int + $2::int", range(2, 4)).fetch() == [(5,)]
    assert _pg.typed_execute(db, "select 1", None).fetch() == [(1,)]
    assert _pg.typed_execute(db, "select 1", []).fetch() == [(1,)]
    assert _pg.typed_execute(db, b"select $1::text", ["b"]).fetch() == [("b",)]


def test_client_encoding_is_used_for_text_and_messages(db):
    db.query("set client_encoding to 'LATIN1'")
    assert _pg.typed_execute(db, "select $1::text, 'é'", ("ä",)).fetch() == [("ä", "é")]
    with pytest.raises(_pg.ProgrammingError, match="nosuch_é"):
        _pg.typed_execute(db, "select * from nosuch_é")
    with pytest.raises(UnicodeEncodeError):
        _pg.typed_execute(db, "select $1", ("€",))


# ---- adapters ----

class Base:
    pass


class Derived(Base):
    pass


def test_adapter_found_by_exact_type_then_mro(db):
    adapters = {Base: lambda v: "base", Derived: lambda v: "derived"}
    assert view(db, Derived(), adapters)[0] == "derived"
    assert view(db, Base(), adapters)[0] == "base"
    assert view(db, Derived(), {Base: lambda v: "base"})[0] == "base"


def test_adapter_result_is_dumped_by_the_built_in_rules(db):
    # An adapter for int returning an int is not looked up again.
    assert view(db, 5, {int: lambda v: v * 2}) == ("10", "integer")
    assert view(db, 5, {int: lambda v: None}) == (None, "text")
    assert view(db, [1, 2], {int: str}) == ("{1,2}", "text[]")
    assert view(db, Base(), {object: lambda v: datetime.date(2020, 1, 1)}) == ("2020-01-01", "date")
    # Adapters win over the built-in rules.
    assert view(db, 1.5, {float: lambda v: D(str(v))}) == ("1.5", "numeric")


def test_adapter_exception_passes_through_with_nothing_sent(db):
    db.query("create temp table sent (v int8)")

    def boom(v):
        raise KeyError("from adapter")

    with pytest.raises(KeyError, match="from adapter"):
        _pg.typed_execute(db, "insert into sent values ($1), ($2)", (1, Base()), {Base: boom})
    with pytest.raises(_pg.ProgrammingError, match="cannot adapt type 'object'"):
        _pg.typed_execute(db, "insert into sent values ($1)", (1,), {int: lambda v: object()})
    assert db.query("select count(*) from sent").getresult() == [(0,)]
    assert db.transaction() == _pg.TRANS_IDLE


def test_adapter_may_use_the_connection(db):
    adapters = {Base: lambda v: db.query("select 41 + 1").getresult()[0][0]}
    assert view(db, Base(), adapters) == ("42", "integer")


def test_adapter_that_closes_the_connection(db):
    with pytest.raises(TypeError, match="Connection is not valid"):
        _pg.typed_execute(db, "select $1", (Base(),), {Base: lambda v: db.close() or 1})


def test_str_of_a_parameter_that_closes_the_connection(db):
    class Closing(D):
        def __str__(self):
            db.close()
            return "1"

    with pytest.raises(TypeError, match="Connection is not valid"):
        _pg.typed_execute(db, "select $1", (Closing(1),))


def test_adapter_that_empties_the_parameter_list(db):
    params = [Base(), 1, 2]
    with pytest.raises(RuntimeError, match="changed size"):
        _pg.typed_execute(db, "select $1, $2, $3", params, {Base: lambda v: params.clear() or 0})


def test_adapters_may_be_any_mapping(db):
    import types
    assert view(db, Base(), types.MappingProxyType({Base: lambda v: 4})) == ("4", "integer")


def test_adapters_apply_to_list_elements(db):
    assert view(db, [Base(), None], {Base: lambda v: 3}) == ("{3,NULL}", "integer[]")


# ---- values that cannot be sent ----

NAIVE = datetime.datetime(2024, 1, 2, 3, 4)
AWARE = datetime.datetime(2024, 1, 2, 3, 4, tzinfo=IST)


@pytest.mark.parametrize("value, text, typ", [
    ([1, 2**40, D("1.5")], "{1,1099511627776,1.5}", "numeric[]"),
    ([D("-1.5"), 2**70, 1], "{-1.5,1180591620717411303424,1}", "numeric[]"),
    ([None, 2**40, None, 1], "{NULL,1099511627776,NULL,1}", "bigint[]"),
    ([[1], [None], [D("2.5")]], "{{1},{NULL},{2.5}}", "numeric[]"),
    ([ipaddress.ip_address("10.0.0.1"), ipaddress.ip_interface("10.0.0.0/8")], "{10.0.0.1,10.0.0.0/8}",
     "inet[]"),
    ([{"a": 1}, Json([2])], '{"{\\"a\\": 1}",[2]}', "jsonb[]"),
])
def test_list_elements_widen_where_no_value_changes(db, value, text, typ):
    assert view(db, value) == (text, typ)


@pytest.mark.parametrize("value, first, second", [
    ([datetime.date(2024, 1, 2), NAIVE], "'date' (date)", "'datetime' (timestamp)"),
    ([NAIVE, AWARE], "'datetime' (timestamp)", "'datetime' (timestamptz)"),
    ([None, AWARE, NAIVE], "'datetime' (timestamptz)", "'datetime' (timestamp)"),
    ([datetime.time(1), datetime.time(1, tzinfo=IST)], "'time' (time)", "'time' (timetz)"),
    ([True, 1], "'bool' (bool)", "'int' (int4)"),
    ([2**40, False], "'int' (int8)", "'bool' (bool)"),
    ([1, 2.5], "'int' (int4)", "'float' (float8)"),
    ([1.5, D("1.5")], "'float' (float8)", "'Decimal' (numeric)"),
    (["1", 1], "'str' (text)", "'int' (int4)"),
    ([b"x", "x"], "'bytes' (bytea)", "'str' (text)"),
    ([[datetime.date(2024, 1, 2)], [NAIVE]], "'date' (date)", "'datetime' (timestamp)"),
    ([ipaddress.ip_address("10.0.0.1"), ipaddress.ip_network("10.0.0.0/8")], "'IPv4Address' (inet)",
     "'IPv4Network' (cidr)"),
])
def test_list_of_mixed_types_raises_data_error(db, value, first, second):
    message = f"cannot adapt a list of mixed types: {first} and {second}"
    with pytest.raises(_pg.DataError) as raised:
        view(db, value)
    assert str(raised.value) == message
    with pytest.raises(_pg.DataError) as raised:
        _pg.copy_format_rows([(value,)])
    assert str(raised.value) == message
    assert view(db, 1) == ("1", "integer")


@pytest.mark.parametrize("value, error, match", [
    (object(), _pg.ProgrammingError, "cannot adapt type 'object'"),
    ((1, 2), _pg.ProgrammingError, "cannot adapt type 'tuple'"),
    ({1}, _pg.ProgrammingError, "cannot adapt type 'set'"),
    ([1, object()], _pg.ProgrammingError, "cannot adapt type 'object'"),
    (D("sNaN"), _pg.DataError, "signalling NaN"),
    ("a\x00b", ValueError, "NUL"),
    ("\udc80", UnicodeEncodeError, "surrogate"),
    pytest.param(10**5000, ValueError, "digits", id="huge-int"),
    ({"a": object()}, TypeError, "JSON serializable"),
    (Json(1, dumps=lambda o: 5), TypeError, "str or bytes"),
    (datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(microseconds=1))),
     _pg.DataError, "microseconds"),
])
def test_unadaptable_values_raise_with_nothing_sent(db, value, error, match):
    db.query("create temp table untouched (v text)")
    with pytest.raises(error, match=match):
        _pg.typed_execute(db, "insert into untouched values ('x')", (value,))
    assert db.query("select count(*) from untouched").getresult() == [(0,)]


def test_self_referencing_list_raises_recursion_error(db):
    loop = [1]
    loop.append(loop)
    with pytest.raises(RecursionError):
        view(db, loop)
    assert view(db, 1) == ("1", "integer")


def test_deeply_nested_list_within_the_server_limit(db):
    nested = 1
    for _ in range(6):
        nested = [nested]
    assert view(db, nested) == ("{{{{{{1}}}}}}", "integer[]")


@pytest.mark.parametrize("args, error, match", [
    ((), TypeError, "2 to 4"),
    (("not a connection", "select 1"), TypeError, "Connection"),
    ((None, "select 1"), TypeError, "Connection"),
])
def test_bad_call_without_connection(args, error, match):
    with pytest.raises(error, match=match):
        _pg.typed_execute(*args)


@pytest.mark.parametrize("sql, params, adapters, error, match", [
    (5, None, None, TypeError, "string"),
    ("select 1\x00", None, None, ValueError, "NUL"),
    (b"select \x00", None, None, ValueError, "NUL"),
    ("select $1", 5, None, TypeError, "sequence"),
    ("select $1", "ab", None, TypeError, "sequence"),
    ("select $1", {"a": 1}, None, TypeError, "sequence"),
    ("select $1", (1,), [], TypeError, "mapping"),
    ("select 1", [0] * 65536, None, _pg.ProgrammingError, "too many"),
])
def test_bad_arguments(db, sql, params, adapters, error, match):
    with pytest.raises(error, match=match):
        _pg.typed_execute(db, sql, params, adapters)
    assert view(db, 1) == ("1", "integer")


def test_closed_connection(cnx):
    cnx.close()
    with pytest.raises(TypeError, match="Connection is not valid"):
        _pg.typed_execute(cnx, "select 1")


# ---- results and errors from the server ----

def test_error_carries_sqlstate_and_diag(db):
    db.query("create temp table uniq (id int constraint uniq_pk primary key)")
    _pg.typed_execute(db, "insert into uniq values ($1)", (1,))
    with pytest.raises(_pg.IntegrityError) as info:
        _pg.typed_execute(db, "insert into uniq values ($1)", (1,))
    e = info.value
    assert e.sqlstate == "23505"
    assert "duplicate key" in str(e)
    d = e.diag
    assert (d.sqlstate, d.severity, d.severity_nonlocalized) == ("23505", "ERROR", "ERROR")
    assert (d.table_name, d.constraint_name, d.column_name) == ("uniq", "uniq_pk", None)
    assert d.message_primary.startswith("duplicate key") and d.message_detail == "Key (id)=(1) already exists."
    assert set(vars(d)) == {
        "severity", "severity_nonlocalized", "sqlstate", "message_primary", "message_detail", "message_hint",
        "statement_position", "internal_position", "internal_query", "context", "schema_name", "table_name",
        "column_name", "datatype_name", "constraint_name", "source_file", "source_line", "source_function"}


@pytest.mark.parametrize("sql, cls, sqlstate", [
    ("selec 1", _pg.ProgrammingError, "42601"),
    ("select 1/0", _pg.DataError, "22012"),
    ("select $1::int", _pg.DataError, "22P02"),
    ("select * from nosuch", _pg.ProgrammingError, "42P01"),
])
def test_error_class_from_sqlstate(db, sql, cls, sqlstate):
    params = ("x",) if "$1" in sql else None
    with pytest.raises(cls) as info:
        _pg.typed_execute(db, sql, params)
    assert info.value.sqlstate == info.value.diag.sqlstate == sqlstate
    assert view(db, 2) == ("2", "integer")


def test_statement_position_in_diag(db):
    with pytest.raises(_pg.ProgrammingError) as info:
        _pg.typed_execute(db, "select nosuchcolumn")
    assert info.value.diag.statement_position == "8"


def test_empty_query(db):
    with pytest.raises(_pg.ProgrammingError, match="empty query"):
        _pg.typed_execute(db, "")


@pytest.mark.parametrize("sql", ["copy (select 1) to stdout", "copy copied from stdin"])
def test_copy_is_refused_and_connection_stays_usable(db, sql):
    db.query("create temp table copied (v int)")
    with pytest.raises((_pg.NotSupportedError, _pg.OperationalError)):
        _pg.typed_execute(db, sql)
    assert db.transaction() == _pg.TRANS_IDLE
    assert view(db, 3) == ("3", "integer")


def test_lost_connection_raises_operational_error(db):
    pid = db.backend_pid if hasattr(db, "backend_pid") else int(db.query("select pg_backend_pid()").getresult()[0][0])
    other = _pg.connect()
    try:
        other.query(f"select pg_terminate_backend({pid})")
    finally:
        other.close()
    with pytest.raises(_pg.OperationalError):
        _pg.typed_execute(db, "select $1", (1,))
    with pytest.raises(_pg.OperationalError):
        _pg.typed_execute(db, "select 1")


def test_command_result(db):
    db.query("create temp table cmd (v int8)")
    r = _pg.typed_execute(db, "insert into cmd values ($1), ($2)", (1, None))
    assert (r.command_status, r.rowcount, r.has_rows) == ("INSERT 0 2", 2, False)
