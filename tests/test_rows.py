"""getresult(), dictresult(), namedresult() and tupleresult() of a Query."""
import collections
import gc
import os
import struct
import time

import pytest

import _pg


def test_no_rows(cnx):
    q = cnx.query("select 1 as a where false")
    assert q.getresult() == [] and q.dictresult() == [] and q.namedresult() == []


def test_rows_without_columns(cnx):
    q = cnx.query("select from generate_series(1, 3)")
    assert q.getresult() == [(), (), ()]
    assert q.dictresult() == [{}, {}, {}]


def test_rows_in_order_and_repeatable(cnx):
    q = cnx.query("select x, x::text as t from generate_series(1, 1000) x")
    expected = [(x, str(x)) for x in range(1, 1001)]
    assert q.getresult() == expected
    assert q.getresult() == expected
    assert q.dictresult() == [{"x": x, "t": t} for x, t in expected]


NULLS = ("select null::int4, null::int8, null::float8, null::numeric, null::money, null::bool,"
         " null::text, null::bytea, null::json, null::jsonb, null::int4[], null::text[], null::date,"
         " null::uuid")


@pytest.mark.parametrize("configure", [
    lambda cnx: None,
    lambda cnx: (_pg.set_jsondecode(lambda t: 1 / 0), _pg.set_decimal(lambda t: 1 / 0),
                 cnx.set_cast_hook(lambda t, o: 1 / 0)),
    lambda cnx: (_pg.set_array(False), _pg.set_bytea_escaped(True), _pg.set_decimal_point(None)),
], ids=["defaults", "callables", "text-settings"])
def test_null_is_none_in_every_column_type(cnx, configure):
    configure(cnx)
    q = cnx.query(NULLS)
    assert q.getresult() == [(None,) * 14]
    assert set(q.dictresult()[0].values()) == {None}


BINARY_ROW = [
    ("7::int4", struct.pack("!i", 7)),
    ("-2::int8", struct.pack("!q", -2)),
    ("1.5::float8", struct.pack("!d", 1.5)),
    ("true", b"\x01"),
    ("'abc'::text", b"abc"),
    ("'a\\000b'::bytea", b"a\x00b"),
    ("'2000-01-02'::date", struct.pack("!i", 1)),
    ("'{}'::int4[]", struct.pack("!iii", 0, 0, 23)),
    ("null::int4", None),
]


@pytest.mark.parametrize("configure", [
    lambda cnx: None,
    lambda cnx: (cnx.set_cast_hook(lambda t, o: 1 / 0), _pg.set_jsondecode(lambda t: 1 / 0),
                 _pg.set_bytea_escaped(True), _pg.set_bool(True)),
], ids=["defaults", "hook-and-settings"])
def test_binary_columns_come_back_as_their_bytes(cnx, configure):
    configure(cnx)
    cnx.query("begin")
    select = ", ".join(f"{sql} as c{i}" for i, (sql, _) in enumerate(BINARY_ROW))
    cnx.query(f"declare c binary cursor for select {select}")
    q = cnx.query("fetch all from c")
    expected = tuple(value for _, value in BINARY_ROW)
    assert q.getresult() == [expected]
    assert q.namedresult() == [expected]
    assert q.dictresult() == [{f"c{i}": value for i, value in enumerate(expected)}]
    cnx.query("rollback")


def test_duplicate_column_names_keep_the_later_value(cnx):
    q = cnx.query("select 1 as a, 2 as b, 3 as a")
    assert q.getresult() == [(1, 2, 3)]
    d = q.dictresult()
    assert d == [{"a": 3, "b": 2}] and list(d[0]) == ["a", "b"]


def test_column_names_are_utf8(cnx):
    assert cnx.query('select 1 as "größe"').dictresult() == [{"größe": 1}]


@pytest.mark.parametrize("encoding, name", [
    ("LATIN1", "é"),
    ("WIN1252", "€é"),
    ("EUC_JP", "日本"),
    # a name that the client encoding cannot decode is its bytes, like a value
    ("SQL_ASCII", b"\xc3\xa9"),
])
def test_column_names_are_decoded_in_the_client_encoding(cnx, encoding, name):
    text = name.decode() if isinstance(name, bytes) else name
    cnx.query(f"create temporary table named (\"{text}\" int)")
    cnx.query("insert into named values (1)")
    cnx.query(f"set client_encoding to '{encoding}'")
    q = cnx.query(b"select * from named, (select 2 as plain) p")
    assert q.getresult() == [(1, 2)]
    assert q.dictresult() == [{name: 1, "plain": 2}]
    assert q.listfields() == (name, "plain")
    assert q.fieldname(0) == name
    if isinstance(name, str):
        assert q.fieldnum(f'"{name}"') == 0


def test_other_types_without_hook_are_text(cnx):
    row = cnx.query("select '2020-01-02'::date, '12:30'::time, "
                    "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid, '1 2'::int2vector").getresult()[0]
    assert row == ("2020-01-02", "12:30:00", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "1 2")


def test_cast_hook_gets_text_and_oid(cnx):
    calls = []

    def hook(text, oid):
        calls.append((text, oid))
        return ("hooked", text)
    cnx.set_cast_hook(hook)
    rows = cnx.query("select '2020-01-02'::date, 5, '{2020-01-03}'::date[]").getresult()
    assert rows == [(("hooked", "2020-01-02"), 5, ("hooked", "{2020-01-03}"))]
    assert calls == [("2020-01-02", 1082), ("{2020-01-03}", 1182)]


def test_cast_hook_gets_bytes_for_undecodable_text(cnx):
    cnx.query("set client_encoding to 'SQL_ASCII'")
    calls = []
    cnx.set_cast_hook(lambda text, oid: calls.append((text, oid)) or oid)
    assert cnx.query("select to_tsvector('simple', chr(233))").getresult() == [(3614,)]
    assert calls == [(b"'\xc3\xa9':1", 3614)]


def test_cast_hook_that_raises_then_retry_without_it(cnx):
    q = cnx.query("select x, '2020-01-02'::date from generate_series(1, 3) x")

    def hook(text, oid):
        raise RuntimeError("no dates")
    cnx.set_cast_hook(hook)
    for method in (q.getresult, q.dictresult, q.namedresult):
        with pytest.raises(RuntimeError, match="no dates"):
            method()
    cnx.set_cast_hook(None)
    assert q.getresult() == [(x, "2020-01-02") for x in (1, 2, 3)]


def test_cast_hook_is_read_at_every_value(cnx):
    class SwapHook:
        def __call__(self, text, oid):
            # Replaces itself, dropping the connection's only reference.
            cnx.set_cast_hook(lambda t, o: "second")
            return "first"
    cnx.set_cast_hook(SwapHook())
    rows = cnx.query("select '2020-01-02'::date from generate_series(1, 3)").getresult()
    assert rows == [("first",), ("second",), ("second",)]


def test_rows_survive_closing_the_connection(cnx):
    q = cnx.query("select 1 as a, '2020-01-02'::date as d")
    cnx.set_cast_hook(lambda t, o: "hooked")
    cnx.close()
    assert q.getresult() == [(1, "hooked")]
    assert q.dictresult() == [{"a": 1, "d": "hooked"}]


def test_callbacks_never_see_half_filled_rows(cnx):
    # A hook that walks every tracked object must find only complete lists
    # and tuples, never a slot not yet filled.
    def hook(text, oid):
        for obj in gc.get_objects():
            if type(obj) in (list, tuple):
                for item in obj:
                    type(item)
        return text
    cnx.set_cast_hook(hook)
    q = cnx.query("select '2020-01-02'::date, x from generate_series(1, 3) x")
    assert q.getresult() == [("2020-01-02", x) for x in (1, 2, 3)]
    assert q.dictresult() == [{"date": "2020-01-02", "x": x} for x in (1, 2, 3)]


def test_namedresult_without_setting_is_getresult(cnx):
    q = cnx.query("select 1 as a, 'x' as b union all select 2, 'y'")
    assert q.namedresult() == q.getresult() == [(1, "x"), (2, "y")]


def test_namedresult_calls_the_setting_with_the_query(cnx):
    q = cnx.query("select 1 as a")
    seen = []
    _pg.set_namedresult(lambda query: seen.append(query) or "made")
    assert q.namedresult() == "made"
    assert seen == [q]

    def bad(query):
        raise LookupError("named")
    _pg.set_namedresult(bad)
    with pytest.raises(LookupError, match="named"):
        q.namedresult()


def test_namedresult_setting_that_clears_itself(cnx):
    class Once:
        def __call__(self, query):
            _pg.set_namedresult(None)
            return query.getresult()
    _pg.set_namedresult(Once())
    q = cnx.query("select 1")
    assert q.namedresult() == [(1,)]


def test_failed_conversion_leaves_the_query_usable(cnx):
    q = cnx.query("select x::numeric from generate_series(1, 3) x")

    def dec(text):
        if text == "3":
            raise ValueError("three")
        return int(text)
    _pg.set_decimal(dec)
    with pytest.raises(ValueError, match="three"):
        q.getresult()
    _pg.set_decimal(None)
    assert q.getresult() == [(1.0,), (2.0,), (3.0,)]


def test_returned_containers_are_known_to_the_collector(cnx):
    _pg.set_jsondecode(lambda text: [text])
    q = cnx.query("select '{{1},{2}}'::int4[], 1, '1'::json, 2")
    (arr, _, js, _), = q.getresult()
    row = q.getresult()[0]
    for obj in (arr, arr[0], js, row):
        assert gc.is_tracked(obj)
    d = q.dictresult()[0]
    assert gc.is_tracked(d) and gc.is_tracked(d["int4"][1])
    # Plain number rows are left to the collector's own rule.
    assert not gc.is_tracked(cnx.query("select 1, 'a'").getresult()[0])


def test_cycles_through_returned_arrays_are_collected(cnx):
    class Marker:
        pass
    import weakref
    arr = cnx.query("select '{{1},{2}}'::int4[]").getresult()[0][0]
    marker = Marker()
    marker.arr = arr
    arr[1].append(marker)
    ref = weakref.ref(marker)
    del arr, marker
    gc.collect()
    assert ref() is None


Pair = collections.namedtuple("Pair", "n words")


class Plain(tuple):
    pass


@pytest.mark.parametrize("cls", [Pair, Plain, tuple])
def test_tupleresult_makes_instances_like_tuple_new(cnx, cls):
    q = cnx.query("select g, case when g % 2 = 0 then array['a', null] end from generate_series(1, 4) g")
    rows = q.tupleresult(cls)
    assert rows == q.getresult()
    assert all(type(r) is cls for r in rows)
    assert rows == [tuple.__new__(cls, r) for r in q.getresult()]
    if cls is Pair:
        assert [r.n for r in rows] == [1, 2, 3, 4] and rows[1].words == ["a", None]
    # Rows of a class stay visible to the collector; their lists do too.
    if cls is not tuple:
        assert all(gc.is_tracked(r) for r in rows)
    assert gc.is_tracked(rows[1][1])
    assert cnx.query("select 1 where false").tupleresult(cls) == []
    assert type(cnx.query("select").tupleresult(cls)[0]) is cls


def test_tupleresult_refuses_what_is_not_a_tuple_class(cnx):
    q = cnx.query("select 1")
    for bad in (list, dict, (1,), "tuple", None):
        with pytest.raises(TypeError, match="tupleresult"):
            q.tupleresult(bad)
    with pytest.raises(TypeError):
        q.tupleresult()
    # Classes that tuple.__new__ will not make are refused the same way.
    for unsafe in (os.stat_result, time.struct_time):
        with pytest.raises(TypeError, match="not safe"):
            q.tupleresult(unsafe)


def test_tupleresult_passes_a_hook_error_on(cnx):
    def hook(text, oid):
        raise LookupError("hooked")
    cnx.set_cast_hook(hook)
    with pytest.raises(LookupError, match="hooked"):
        cnx.query("select 1, '2020-01-02'::date").tupleresult(Pair)
