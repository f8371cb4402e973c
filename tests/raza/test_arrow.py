"""Columnar fetch and ingest through Arrow: the type map against the row interface,
the stream interface, named cursors batch by batch, and atomic ingest."""

import datetime
import decimal
import json
import sys
import threading

import pytest

import _pg
import raza

pa = pytest.importorskip("pyarrow", reason="pyarrow is needed for the Arrow tests (pip install 'kestrune[arrow]')")


def interval_td(v):
    """A month-day-nano interval as the row interface reads it (a month as 30 days)."""
    return datetime.timedelta(days=v.months * 30 + v.days, microseconds=v.nanoseconds // 1000)


def as_text(v):
    return str(decimal.Decimal(v))


def uuid_bytes(v):
    return v if isinstance(v, bytes) else v.bytes


def json_value(v):
    return json.loads(v) if isinstance(v, str) else v


# (PostgreSQL type, values as text, Arrow type, how a value of either side compares)
TYPE_MAP = [
    ("int2", ["1", "-32768", None], pa.int16(), None),
    ("int4", ["1", "-2147483648", None], pa.int32(), None),
    ("int8", ["1", "-9223372036854775808", "9223372036854775807"], pa.int64(), None),
    ("float4", ["1.5", "-Infinity", None], pa.float32(), None),
    ("float8", ["0.1", "1e-320", "-0"], pa.float64(), None),
    ("bool", ["t", "f", None], pa.bool_(), None),
    ("text", ["héllo", "", None], pa.string(), None),
    ("varchar(5)", ["ab", "x\ty", None], pa.string(), None),
    ("char(3)", ["x", None, "abc"], pa.string(), None),
    ("name", ["n", "", None], pa.string(), None),
    ("bytea", ["\\x00ff", "", None], pa.binary(), None),
    ("date", ["2024-02-29", "0001-01-01", "9999-12-31"], pa.date32(), None),
    ("time", ["12:34:56.789", "00:00:00", "23:59:59.999999"], pa.time64("us"), None),
    ("timestamp", ["2024-01-02 03:04:05.123456", "1900-01-01", None], pa.timestamp("us"), None),
    ("timestamptz", ["2024-01-02 03:04:05.5+05:30", "1850-01-01 00:00+00", None], pa.timestamp("us", "UTC"), None),
    ("numeric(12,2)", ["12.34", "-9999999999.99", "0"], pa.decimal128(12, 2), None),
    ("numeric(38,3)", ["-99999999999999999999999999999999999.999", "0.001", None], pa.decimal128(38, 3), None),
    ("numeric(5,0)", ["12345", "-1", None], pa.decimal128(5, 0), None),
    ("numeric", ["1.5", "NaN", "123456789012345678901234567890123456789012.5"], pa.string(), as_text),
    ("numeric(40,2)", ["1.50", None, "-1"], pa.string(), as_text),
    ("oid", ["4294967295", "0", None], pa.uint32(), None),
    ("uuid", ["a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", None, "00000000-0000-0000-0000-000000000000"],
     pa.binary(16), uuid_bytes),
    ("json", ['{"a": [1, 2]}', "null", None], pa.string(), json_value),
    ("jsonb", ['{"b": null}', "[1]", None], pa.string(), json_value),
    ("int4[]", ["{1,NULL,3}", "{}", None], pa.list_(pa.int32()), None),
    ("int8[]", ["{{1,2},{3,4}}", "{{5,6}}", "[0:0][1:2]={{7,8}}"], pa.list_(pa.list_(pa.int64())), None),
    ("text[]", [r'{"a,b","c\"d",NULL,"NULL"}', '{" x "}', None], pa.list_(pa.string()), None),
    ("numeric(4,2)[]", ["{1.5,NULL}", "{}", None], pa.list_(pa.decimal128(4, 2)), None),
    ("date[]", ["{2024-01-01}", "{}", None], pa.list_(pa.date32()), None),
    ("bool[]", ["{t,f,NULL}", None, "{}"], pa.list_(pa.bool_()), None),
    ("bytea[]", [r'{"\\x01ff",NULL}', None, "{}"], pa.list_(pa.binary()), None),
    ("box[]", ["{(1,2),(0,0);(1,1),(0,0)}", None, "{}"], pa.list_(pa.string()), None),
    ("uuid[]", ["{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}", None, "{}"], pa.list_(pa.binary(16)),
     lambda v: [uuid_bytes(u) for u in v]),
]

@pytest.fixture
def cur(aconn):
    c = aconn.cursor()
    yield c
    c.close()


SQL = "select x::{} as v from unnest(%s::text[]) with ordinality u(x, n) order by n"


@pytest.mark.parametrize("pgtype, values, arrow_type, norm", TYPE_MAP, ids=[c[0] for c in TYPE_MAP])
def test_type_map_matches_row_interface(cur, pgtype, values, arrow_type, norm):
    sql = SQL.format(pgtype)
    cur.execute(sql, [values])
    rows = [r[0] for r in cur.fetchall()]
    cur.execute(sql, [values])
    table = cur.fetch_arrow_table()
    assert table.schema.field("v").type == arrow_type
    got = table.column("v").to_pylist()
    norm = norm or (lambda v: v)
    assert [None if v is None else norm(v) for v in got] == [None if v is None else norm(v) for v in rows]


@pytest.mark.parametrize(
    "pgtype, values, texts",
    [
        ("inet", ["192.168.0.1/24", None, "::1"], ["192.168.0.1/24", None, "::1"]),
        ("int4range", ["[1,5)", "empty", "(0,3]"], ["[1,5)", "empty", "[1,4)"]),
        ("timetz", ["12:00:00+02"], ["12:00:00+02"]),
        ("point", ["(1,2)"], ["(1,2)"]),
        ("xml", ["<a/>"], ["<a/>"]),
        ("int4range[]", ['{"[1,2)",empty}'], [["[1,2)", "empty"]]),
    ],
)
def test_other_types_are_their_text(cur, pgtype, values, texts):
    cur.execute(SQL.format(pgtype), [values])
    column = cur.fetch_arrow_table().column("v")
    assert column.type == (pa.list_(pa.string()) if pgtype.endswith("[]") else pa.string())
    assert column.to_pylist() == texts


@pytest.mark.parametrize(
    "pgtype, values, raw",
    [
        # Beyond the row interface's reach: the stored numbers.
        ("date", ["0001-12-31 BC", "0001-01-01 BC", "10000-01-01"], [-719163, -719528, 2932897]),
        ("timestamp", ["0001-01-01 00:00:01 BC", "1970-01-01 00:00:00.000001"], [-719528 * 86400_000_000 + 1_000_000, 1]),
        ("timestamptz", ["1970-01-01 00:53:28+00:53:28", "1970-01-01 23:00-01"], [0, 86400_000_000]),
        ("time", ["24:00:00"], [86400_000_000]),
    ],
)
def test_datetime_storage_values(cur, pgtype, values, raw):
    cur.execute(SQL.format(pgtype), [values])
    column = cur.fetch_arrow_table().column("v")
    storage = pa.int32() if pgtype == "date" else pa.int64()
    assert column.chunk(0).view(storage).to_pylist() == raw


def test_interval_months_days_nanoseconds(cur):
    cur.execute(SQL.format("interval"), [["1 year 2 mons -3 days 04:05:06.5", "-00:00:00.000001", "-1 days +01:00", None]])
    values = cur.fetch_arrow_table().column("v").to_pylist()
    assert [None if v is None else (v.months, v.days, v.nanoseconds) for v in values] == [
        (14, -3, 14_706_500_000_000),
        (0, 0, -1000),
        (0, -1, 3_600_000_000_000),
        None,
    ]


def test_array_columns_of_mixed_dimensions_are_refused(cur):
    cur.execute(SQL.format("int4[]"), [["{{1,2}}", "{3}"]])
    with pytest.raises(raza.DataError, match=r"value '\{3\}' of column 'v'"):
        cur.fetch_arrow_table()


def test_float4_is_the_float32_of_the_row_value(cur):
    cur.execute("select 0.1::float4 union all select 3.4028235e38::float4")
    rows = [r[0] for r in cur.fetchall()]
    cur.execute("select 0.1::float4 union all select 3.4028235e38::float4")
    assert cur.fetch_arrow_table().column(0).to_pylist() == pa.array(rows, pa.float32()).to_pylist()


def test_enum_and_domain_by_their_base(cur):
    cur.execute("drop type if exists arrow_mood cascade; drop domain if exists arrow_money cascade")
    cur.execute("create type arrow_mood as enum ('sad', 'happy')")
    cur.execute("create domain arrow_money as numeric(10,2)")
    cur.execute("create domain arrow_tags as text[]")
    try:
        sql = "select 'happy'::arrow_mood m, 1.5::arrow_money d, '{x,y}'::arrow_tags t, array['sad']::arrow_mood[] ma"
        table = (cur.execute(sql), cur.fetch_arrow_table())[1]
        assert table.schema.types == [pa.string(), pa.decimal128(10, 2), pa.list_(pa.string()), pa.list_(pa.string())]
        assert table.to_pylist() == [{"m": "happy", "d": decimal.Decimal("1.50"), "t": ["x", "y"], "ma": ["sad"]}]
    finally:
        cur.execute("drop domain arrow_tags; drop domain arrow_money; drop type arrow_mood")


@pytest.mark.parametrize(
    "expr, shown",
    [
        ("'infinity'::date", "infinity"),
        ("'-infinity'::timestamp", "-infinity"),
        ("'infinity'::timestamptz", "infinity"),
        ("'NaN'::numeric(10,2)", "NaN"),
        ("array['2024-01-01', 'infinity']::date[]", "infinity"),
    ],
)
def test_value_arrow_cannot_hold_names_column_and_value(cur, expr, shown):
    cur.execute(f"select 1 as ok, {expr} as bad")
    with pytest.raises(raza.DataError, match=f"value '{shown}' of column 'bad'"):
        cur.fetch_arrow_table()


def test_large_batch_built_in_parallel_matches_rows(cur):
    # Enough values for the columns to be built on several threads.
    sql = ("select g, g::text t, (g * 1.25)::numeric(12,2) n, case when g % 7 = 0 then null else g / 3.0::float8 end f"
           " from generate_series(1, 60000) g")
    cur.execute(sql)
    rows = cur.fetchall()
    cur.execute(sql)
    assert [tuple(r.values()) for r in cur.fetch_arrow_table().to_pylist()] == rows


def test_parallel_build_reports_the_failing_column(cur):
    cur.execute("select g, g::text t, case when g = 59999 then 'infinity' else '2024-01-01' end::date d,"
                " g::int8 i from generate_series(1, 60000) g")
    with pytest.raises(raza.DataError, match="value 'infinity' of column 'd'"):
        cur.fetch_arrow_table()


def test_timestamptz_is_utc_whatever_the_session_zone(cur):
    cur.execute("set timezone to 'Asia/Kathmandu'")
    cur.execute("select '2024-06-01 12:00:00+00'::timestamptz, '1900-01-01 00:00:00+00'::timestamptz")
    table = cur.fetch_arrow_table()
    utc = datetime.timezone.utc
    assert [c.to_pylist()[0] for c in table.columns] == [
        datetime.datetime(2024, 6, 1, 12, tzinfo=utc),
        datetime.datetime(1900, 1, 1, tzinfo=utc),
    ]


def test_columnar_fetch_after_fetchone_takes_the_rest(aconn):
    for cur in (aconn.cursor(), aconn.cursor("arrow_rest")):
        cur.execute("select g from generate_series(1, 5) g")
        assert cur.fetchone() == (1,)
        assert cur.fetch_arrow_table().column(0).to_pylist() == [2, 3, 4, 5]
        assert cur.fetchall() == []
        assert cur.fetchone() is None
        cur.close()


def test_empty_result_has_the_schema(cur):
    cur.execute("select 1::int4 a, 'x'::text b where false")
    table = cur.fetch_arrow_table()
    assert table.num_rows == 0 and table.schema.types == [pa.int32(), pa.string()]


def test_capsule_interface_without_pyarrow_api(cur):
    # The bare interface: pyarrow.table() and polars read the object itself.
    cur.execute("select g, g::text t from generate_series(1, 3) g")
    stream = cur.fetch_arrow()
    assert pa.table(stream).column("t").to_pylist() == ["1", "2", "3"]
    with pytest.raises(raza.ProgrammingError, match="already consumed"):
        stream.__arrow_c_stream__()


def test_schema_first_then_rows(cur):
    # DuckDB's way: one stream for the schema alone, released, then one for the rows.
    cur.execute("select g from generate_series(1, 3) g")
    stream = cur.fetch_arrow()
    schema = pa.RecordBatchReader.from_stream(stream).schema
    assert schema.names == ["g"]
    assert pa.table(stream).column("g").to_pylist() == [1, 2, 3]


def test_stream_read_in_another_thread(cur):
    cur.execute("select g from generate_series(1, 10000) g")
    reader = pa.RecordBatchReader.from_stream(cur.fetch_arrow(rows_per_batch=1000))
    out = []
    t = threading.Thread(target=lambda: out.append(reader.read_all()))
    t.start()
    t.join(30)
    assert out[0].num_rows == 10000 and len(out[0].to_batches()) == 10


def test_unread_capsule_is_released(cur):
    # A capsule dropped without being imported releases its stream (no leak, no crash).
    cur.execute("select 1")
    capsule = cur.fetch_arrow().__arrow_c_stream__()
    del capsule
    cur.execute("select 2")
    assert cur.fetchone() == (2,)


@pytest.mark.parametrize("call", ["fetch_arrow", "fetch_arrow_table"])
def test_refusals(aconn, call):
    cur = aconn.cursor()
    with pytest.raises(raza.ProgrammingError, match="execute a statement first"):
        getattr(cur, call)()
    cur.execute("set search_path to public")
    with pytest.raises(raza.ProgrammingError, match="did not return rows"):
        getattr(cur, call)()
    cur.close()
    with pytest.raises(raza.InterfaceError):
        getattr(cur, call)()


@pytest.mark.parametrize(
    "args",
    [(), (1, 2), (iter([]), [("a", "t", "bogus", 0, 0, False, ",")]), (iter([]), [("a",)]),
     ([(1, 0, 0)], [("a", "t", "text", 0, 0, False, ",")]), (iter([]), [("a", "t", "decimal", 40, 0, False, ",")])],
)
def test_core_reader_refuses_bad_arguments(args):
    # pyarrow reports the core's TypeError of a bad batch as its own OSError.
    with pytest.raises((TypeError, ValueError, OSError)):
        reader = _pg.arrow_reader(*args)
        pa.table(reader)


def test_core_writer_refuses_released_and_foreign_capsules():
    table = pa.table({"a": [1]})
    capsule = table.__arrow_c_stream__()
    _pg.arrow_writer(capsule)
    with pytest.raises(raza.ProgrammingError, match="already consumed"):
        _pg.arrow_writer(capsule)
    with pytest.raises(TypeError):
        _pg.arrow_writer(object())
    with pytest.raises(raza.ProgrammingError, match="target"):
        _pg.arrow_writer(table.__arrow_c_stream__()).chunk(100)


# ------------------------------------------------------------ binary results

BSQL = "select x::{} as v from unnest($1::text[]) with ordinality u(x, n) order by n"


def arrow_of(cur, run, sql, params=None):
    """The Arrow table of a core result (text or binary) made the cursor's current one."""
    conn = cur.connection
    cur._set_result(run(conn._cnx, sql, params), conn)
    cur._pos = 0
    return cur.fetch_arrow_table()


def assert_same(got, want):
    """Table equality with the schema, floats compared by their bits (NaN, -0.0)."""
    assert got.schema == want.schema
    for g, w in zip(got.columns, want.columns):
        g, w, t = g.combine_chunks(), w.combine_chunks(), w.type
        assert g.equals(w) or pa.types.is_floating(t) or pa.types.is_list(t), (g, w)
        while pa.types.is_list(t):
            assert g.offsets.equals(w.offsets) and g.is_null().equals(w.is_null())
            g, w, t = g.flatten(), w.flatten(), t.value_type
        if pa.types.is_floating(t):
            bits = pa.int32() if t == pa.float32() else pa.int64()
            g, w = g.view(bits), w.view(bits)
        assert g.equals(w), (g, w)


INT_LIMITS = ["-2147483648", "2147483647", "0", None]
# (PostgreSQL type, values as text): every type with a binary row loader, and the
# enums, domains and arrays built from them.
BINARY_TYPES = [
    ("int2", ["-32768", "32767", "0", None]),
    ("int4", INT_LIMITS),
    ("int8", ["-9223372036854775808", "9223372036854775807", None]),
    ("oid", ["4294967295", "0", None]),
    ("float4", ["1.5", "-0", "NaN", "Infinity", "-Infinity", "1e-45", "3.4028235e38", "0.1", None]),
    ("float8", ["0.1", "-0", "NaN", "Infinity", "-Infinity", "4.9e-324", "1.7976931348623157e308", None]),
    ("bool", ["t", "f", None]),
    ("text", ["héllo", "", None]),
    ("varchar(5)", ["ab", "x\ty", None]),
    ("char(3)", ["x", "abc", None]),
    ("name", ["n", "", None]),
    ('"char"', ["a", "", "\\351", None]),
    ("json", ['{"a": [1, 2]}', "null", None]),
    ("jsonb", ['{"b": null, "a": 1}', "[1]", None]),
    ("bytea", ["\\x00ff", "", "\\x" + "ab" * 5000, None]),
    ("uuid", ["a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "00000000-0000-0000-0000-000000000000", None]),
    ("date", ["2024-02-29", "1999-12-31", "2000-01-01", "0001-01-01", "0001-12-31 BC", "4713-01-01 BC",
              "5874897-12-31", None]),
    ("time", ["00:00:00", "12:34:56.789", "23:59:59.999999", "24:00:00", None]),
    ("timetz", ["12:00:00.5+05:30", "00:00:00-00:00:01", "24:00:00+15:59:59", "23:59:59.999999-15:59", None]),
    ("timestamp", ["1999-12-31 23:59:59.999999", "2000-01-01 00:00:00", "1900-01-01", "0001-01-01 00:00:01 BC",
                   "4713-01-01 00:00:00 BC", "200000-06-30 12:00:00.000001", "294246-12-31 23:59:59.999999",
                   None]),
    ("timestamptz", ["2024-01-02 03:04:05.5+05:30", "1850-01-01 00:00+00", "1970-01-01 00:53:28+00:53:28",
                     "0044-03-15 12:00:00+00 BC", "200000-01-01 00:00+00", None]),
    ("interval", ["1 year 2 mons -3 days 04:05:06.5", "-00:00:00.000001", "-1 days +01:00", "0",
                  "-178956970 years -8 mons -2147483648 days", "2562047:00:00", "-2562047:00:00.999999", None]),
    ("numeric(12,2)", ["12.34", "-9999999999.99", "0", "0.01", "-0.1", None]),
    ("numeric(38,3)", ["-99999999999999999999999999999999999.999", "99999999999999999999999999999999999.999",
                       "0.001", None]),
    ("numeric(5,0)", ["12345", "-1", "0", None]),
    ("numeric(4,4)", ["0.1234", "-0.0001", "0", None]),
    ("numeric(10,5)", ["12345.6789", "0.00001", "-0.1", "10000", None]),
    ("numeric(38,38)", ["0.99999999999999999999999999999999999999", "-0.00000000000000000000000000000000000001", None]),
    ("numeric(38,0)", ["10000000000000000000000000000000000000", "99999999999999999999999999999999999999", None]),
    ("numeric", ["1.500", "NaN", "Infinity", "-Infinity", "0", "0.000", "-0.5", "10000", "1e100", "1e-20",
                 "123456789012345678901234567890.123456789", "0.00010000", None]),
    ("numeric(40,2)", ["1.50", "-1", None]),
    ("inet", ["192.168.0.1/24", "10.0.0.1", "::1", "::", "::ffff:1.2.3.4", "::1.2.3.4", "::1:2",
              "1:0:0:1:0:0:0:1", "1:0:0:1:0:0:1:1/64", "0:0:1::", "::ffff:0:1.2.3.4", "fe80::1:2:3:4/10",
              "2001:db8::ff00:42:8329", None]),
    ("cidr", ["10.1.0.0/16", "0.0.0.0/0", "1.2.3.4/32", "::/0", "fe80::/10", "2001:db8::/128", None]),
    ("int4[]", ["{1,NULL,3}", "{}", "{-2147483648,2147483647}", None]),
    ("int8[]", ["{{1,2},{3,4}}", "{{5,NULL}}", "[0:0][1:2]={{7,8}}", "{}", None]),
    ("int2[]", ["{{{1,2},{3,4}},{{5,6},{7,8}}}", "[-5:-4][2:2][1:1]={{{1}},{{2}}}", None]),
    ("text[]", [r'{"a,b","c\"d",NULL,"NULL",""}', '{" x "}', "[3:4]={x,y}", None]),
    ("numeric(4,2)[]", ["{1.5,NULL,-99.99}", "{}", None]),
    ("numeric[]", ["{1.50,NaN,NULL,-Infinity}", None]),
    ("float8[]", ["{NaN,-0,Infinity,0.1}", None]),
    ("date[]", ["{2024-01-01,0001-01-01 BC,NULL}", "{}", None]),
    ("timestamptz[]", ["{2024-01-01 00:00+02,NULL}", None]),
    ("interval[]", ['{"1 mon 2 days 00:00:01",NULL}', None]),
    ("bool[]", ["{t,f,NULL}", None, "{}"]),
    ("bytea[]", [r'{"\\x01ff",NULL,"\\x"}', None, "{}"]),
    ("uuid[]", ["{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11,NULL}", None]),
    ("inet[]", ["{::1,10.0.0.0/8,NULL}", None]),
    ("jsonb[]", ['{"{\\"a\\": 1}",NULL}', None]),
    ('"char"[]', ["{a,b}", None]),
    ("timetz[]", ["{12:00+01,NULL}", None]),
]


@pytest.mark.parametrize("pgtype, values", BINARY_TYPES, ids=[c[0] for c in BINARY_TYPES])
def test_binary_result_builds_the_columns_of_the_text_result(cur, pgtype, values):
    cur.execute("set timezone to 'Asia/Kathmandu'")  # timestamptz: the text carries an offset, binary is UTC
    sql = BSQL.format(pgtype)
    text = arrow_of(cur, _pg.typed_execute, sql, [values])
    binary = arrow_of(cur, _pg.typed_execute_binary, sql, [values])
    assert binary.num_rows == len(values)
    assert_same(binary, text)


def test_binary_cursor_fetches_the_text_cursor_columns(aconn):
    sql = ("select 1::int4 i, 0.1::float8 + 0.2 f, 12.5::numeric(6,2) n, 1.50::numeric u, 'x'::text t,"
           " '2024-01-01 12:00+02'::timestamptz ts, '::1'::inet a, '12:00+01'::timetz tt,"
           " array[[1,2],[3,null]] arr, '1 mon 2 days'::interval iv, null::date d")
    aconn.execute("set extra_float_digits to 0")  # a float8's text has 15 digits then; its binary value is exact
    text = aconn.cursor()
    text.execute(sql)
    want = text.fetch_arrow_table()
    cur = aconn.cursor(binary=True)
    for _ in range(2):  # described and prepared, then run by name
        cur.execute(sql)
        got = cur.fetch_arrow_table()
        assert (got.column("f").to_pylist(), want.column("f").to_pylist()) == ([0.30000000000000004], [0.3])
        assert_same(got.drop_columns(["f"]), want.drop_columns(["f"]))


def test_every_type_raza_asks_in_binary_builds_from_binary(aconn):
    # The built-in types (and their arrays) for which the core asks for binary
    # results: their Arrow columns must come from the binary values, never be refused.
    cnx = aconn._cnx
    names = [r[0] for r in aconn.execute(
        "select format_type(oid, null) from pg_type where typnamespace = 'pg_catalog'::regnamespace"
        " and typtype in ('b', 'r', 'm') and typarray <> 0 and typisdefined order by oid").fetchall()]
    cur = aconn.cursor()
    binary = []
    for name in names:
        for t in (name, name + "[]"):
            ex = _pg.start_execute(cnx, f"select null::{t} as v", None, None, None, True, None)
            res = ex.run()
            if ex.binary:
                binary.append(t)
                cur._set_result(res, aconn)
                cur._pos = 0
                assert cur.fetch_arrow_table().num_rows == 1, t
    assert {"integer", "numeric", "inet", "time with time zone", "jsonb[]", '"char"[]'} <= set(binary)


@pytest.fixture
def custom_types(cur):
    cur.execute("drop type if exists arrow_bmood cascade; drop domain if exists arrow_bmoney, arrow_bpos cascade")
    cur.execute("create type arrow_bmood as enum ('sad', 'happy')")
    cur.execute("create domain arrow_bmoney as numeric(10,2)")
    cur.execute("create domain arrow_bpos as int4 check (value > 0)")
    yield
    cur.execute("drop type arrow_bmood cascade; drop domain arrow_bmoney, arrow_bpos cascade")


def test_binary_enums_and_domains_by_their_base(cur, custom_types):
    sql = ("select 'happy'::arrow_bmood m, array['sad', null]::arrow_bmood[] ma, 1.5::arrow_bmoney d,"
           " array[1, 2]::arrow_bpos[] pa, null::arrow_bmood n")
    text = arrow_of(cur, _pg.typed_execute, sql)
    binary = arrow_of(cur, _pg.typed_execute_binary, sql)
    assert binary.schema.types == [pa.string(), pa.list_(pa.string()), pa.decimal128(10, 2), pa.list_(pa.int32()),
                                   pa.string()]
    assert_same(binary, text)


def test_binary_build_in_parallel_matches_text(cur):
    sql = ("select g::int4 i, g::text t, (g * 1.25)::numeric(12,2) n, case when g % 7 = 0 then null else g / 3.0::float8"
           " end f, '2020-01-01'::timestamptz + g * interval '1 second' ts from generate_series(1, 60000) g")
    assert_same(arrow_of(cur, _pg.typed_execute_binary, sql), arrow_of(cur, _pg.typed_execute, sql))


@pytest.mark.parametrize(
    "expr",
    [
        "'infinity'::date",
        "'-infinity'::date",
        "'-infinity'::timestamp",
        "'infinity'::timestamptz",
        "'294270-01-01 00:00:00'::timestamp",
        "'294270-01-01 00:00:00+00'::timestamptz",
        "'NaN'::numeric(10,2)",
        "array['2024-01-01', 'infinity']::date[]",
        "'2562048 hours'::interval",
        "'-2562048 hours -1 day'::interval",
    ],
)
def test_binary_value_arrow_cannot_hold_raises_as_text_does(cur, expr):
    cur.execute("set timezone to 'UTC'")
    sql = f"select 1 as ok, {expr} as bad"
    errors = []
    for run in (_pg.typed_execute, _pg.typed_execute_binary):
        with pytest.raises(raza.DataError, match="of column 'bad'") as info:
            arrow_of(cur, run, sql)
        errors.append(str(info.value))
    assert errors[0] == errors[1]


def test_binary_arrays_of_mixed_dimensions_are_refused(cur):
    sql = BSQL.format("int4[]")
    with pytest.raises(raza.DataError, match=r"value '\{3\}' of column 'v'"):
        arrow_of(cur, _pg.typed_execute, sql, [["{{1,2}}", "{3}"]])
    with pytest.raises(raza.DataError, match="1-dimensional array of column 'v'.* lists of 2 levels"):
        arrow_of(cur, _pg.typed_execute_binary, sql, [["{{1,2}}", "{3}"]])


@pytest.mark.parametrize("expr", ["point(1, 2)", "array[point(1, 2)]", "'[1,2)'::int4range", "'<a/>'::xml", "1::money"])
def test_binary_type_without_a_binary_reading_is_refused(cur, expr):
    with pytest.raises(raza.NotSupportedError, match="column 'v'.*binary"):
        arrow_of(cur, _pg.typed_execute_binary, f"select 1 as ok, {expr} as v")


def test_binary_cursor_results(conn):
    cur = conn.cursor()
    cur.execute("declare b binary cursor for select 1::int4 i, array[2.5]::numeric[] n")
    cur.execute("select 1; fetch all from b")  # the simple protocol keeps the cursor's binary format
    assert cur.nextset()
    assert cur.fetch_arrow_table().to_pylist() == [{"i": 1, "n": ["2.5"]}]
    cur.execute("declare p binary cursor for select point(1, 2) p")
    cur.execute("select 1; fetch all from p")
    assert cur.nextset()
    with pytest.raises(raza.NotSupportedError, match="binary"):
        cur.fetch_arrow_table()
    conn.rollback()


# Plans that do not fit the binary values: each value is refused by its length
# or content, never read past its bytes.
@pytest.mark.parametrize(
    "sql, kind, oid, is_array, element",
    [
        ("select 1::int8", "int32", 23, False, 0),
        ("select 1::int2", "int64", 20, False, 0),
        ("select 'x'::text", "decimal", 1700, False, 0),
        ("select 'xyz'::text", "text", 1700, False, 0),
        ("select 'xyz'::text", "text", 869, False, 0),
        ("select ''::text", "text", 3802, False, 0),
        ("select 'abcdefgh'::text", "time", 1083, False, 0),
        ("select 'ab'::text", "text", 18, False, 0),
        ("select array[1]::int8[]", "int32", 23, True, 23),
        ("select array[1]::int4[]", "int64", 20, True, 0),
        ("select 'abcdefghijklmnop'::text", "int32", 23, True, 0),
        ("select repeat('\\377', 40)::bytea", "int32", 23, True, 0),
    ],
)
def test_binary_values_that_do_not_fit_the_plan_raise(aconn, sql, kind, oid, is_array, element):
    res = _pg.typed_execute_binary(aconn._cnx, sql)
    precision, scale = (10, 2) if kind == "decimal" else (0, 0)
    plan = [("c", "sometype", kind, precision, scale, is_array, ",", oid, element)]
    reader = _pg.arrow_reader([(res, 0, 1)], plan)
    with pytest.raises(Exception) as info:
        pa.RecordBatchReader.from_stream(reader).read_all()
    assert isinstance(reader.raised(), raza.DataError), info.value
    assert "column 'c'" in str(reader.raised())


# ------------------------------------------------------------ named cursors


def test_named_cursor_streams_batch_by_batch(conn):
    cur = conn.cursor("arrow_stream")
    cur.execute("select g, repeat('x', 10) from generate_series(1, 10500) g")
    reader = cur.fetch_record_batch(rows_per_batch=1000)
    first = reader.read_next_batch()
    # Only what was read so far has left the server's cursor.
    assert first.num_rows == 1000 and cur.rownumber <= 2000
    rest = [b.num_rows for b in reader]
    assert rest == [1000] * 9 + [500]
    assert cur.fetchone() is None
    cur.close()


def test_named_cursor_closed_mid_stream_ends_it(conn):
    cur = conn.cursor("arrow_closed")
    cur.execute("select g from generate_series(1, 5000) g")
    reader = cur.fetch_record_batch(rows_per_batch=1000)
    reader.read_next_batch()
    reader.read_next_batch()  # the rest of the first FETCH, already at hand
    cur.close()
    with pytest.raises(Exception, match="closed or executed again"):
        reader.read_all()


def test_named_cursor_arrays_matches_rows(conn):
    cur = conn.cursor("arrow_arrays")
    sql = "select g, array[g, null, g * 2] a from generate_series(1, 3000) g"
    cur.execute(sql)
    table = cur.fetch_arrow_table()
    cur.close()
    cur = conn.cursor()
    cur.execute(sql)
    assert [tuple(r.values()) for r in table.to_pylist()] == cur.fetchall()


# ------------------------------------------------------------ pandas, polars


def test_fetch_df_and_polars_equal_rows(cur):
    pd = pytest.importorskip("pandas", reason="pandas is needed (pip install 'kestrune[pandas]')")
    pl = pytest.importorskip("polars", reason="polars is needed (pip install 'kestrune[polars]')")
    sql = "select g::int4 i, g::text t, (g % 2 = 0) b, (g / 8.0)::numeric(7,3) n from generate_series(1, 100) g"
    cur.execute(sql)
    rows = cur.fetchall()
    cur.execute(sql)
    df = cur.fetch_df()
    assert isinstance(df, pd.DataFrame) and list(df.itertuples(index=False, name=None)) == rows
    assert df["n"].dtype == pd.ArrowDtype(pa.decimal128(7, 3))  # exact, no Decimal object per value
    cur.execute(sql)
    frame = cur.fetch_polars()
    assert isinstance(frame, pl.DataFrame) and frame.rows() == rows


def test_missing_library_names_the_extra(cur, monkeypatch):
    monkeypatch.setitem(sys.modules, "polars", None)
    cur.execute("select 1")
    with pytest.raises(ImportError, match=r"kestrune\[polars\]"):
        cur.fetch_polars()


# ------------------------------------------------------------ ingest


@pytest.fixture
def target(aconn):
    aconn.execute("drop table if exists arrow_in")
    yield "arrow_in"
    aconn.execute("drop table if exists arrow_in")


def every_type():
    utc = datetime.timezone.utc
    return pa.table(
        {
            "i2": pa.array([1, None, -32768], pa.int16()),
            "i4": pa.array([1, 2, None], pa.int32()),
            "i8": pa.array([2**62, None, -(2**63)], pa.int64()),
            "f4": pa.array([1.5, None, float("inf")], pa.float32()),
            "f8": pa.array([0.1, -0.0, None]),
            "b": pa.array([True, False, None]),
            "s": pa.array(["héllo", "", None]),
            "bin": pa.array([b"\x00\xff", b"", None]),
            "d": pa.array([datetime.date(2024, 2, 29), datetime.date(1, 1, 1), None]),
            "t": pa.array([datetime.time(12, 34, 56, 789), None, datetime.time(0)], pa.time64("us")),
            "ts": pa.array([datetime.datetime(2024, 1, 2, 3, 4, 5, 6), None, datetime.datetime(1900, 1, 1)],
                           pa.timestamp("us")),
            "tz": pa.array([datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=utc), None,
                            datetime.datetime(1, 1, 1, tzinfo=utc)], pa.timestamp("us", "UTC")),
            "iv": pa.array([pa.scalar((14, -3, 14706500000000), pa.month_day_nano_interval()).as_py(), None,
                            pa.scalar((0, 0, -1000), pa.month_day_nano_interval()).as_py()],
                           pa.month_day_nano_interval()),
            "n": pa.array([decimal.Decimal("12.34"), decimal.Decimal("-99999999999999999999999999999999999.999"),
                           None], pa.decimal128(38, 3)),
            "n0": pa.array([decimal.Decimal("0"), decimal.Decimal("-1"), decimal.Decimal("10000")],
                           pa.decimal128(5, 0)),
            "l": pa.array([[1, None, 3], [], None], pa.list_(pa.int32())),
            "ll": pa.array([[[1, 2], [3, 4]], [], None], pa.list_(pa.list_(pa.int64()))),
            "ls": pa.array([["a,b", "c\"d", None], None, []], pa.list_(pa.string())),
        }
    )


def test_ingest_round_trip_keeps_types_and_values(aconn, target):
    data = every_type()
    cur = aconn.cursor()
    assert cur.ingest(target, data) == 3
    cur.execute("select format_type(atttypid, atttypmod) from pg_attribute where attrelid = 'arrow_in'::regclass"
                " and attnum > 0 order by attnum")
    assert [r[0] for r in cur.fetchall()][-5:] == ["numeric(38,3)", "numeric(5,0)", "integer[]", "bigint[]", "text[]"]
    cur.execute(f"select * from {target}")
    back = cur.fetch_arrow_table()
    assert back.schema == data.schema
    assert back.equals(data)


def test_ingest_batches_and_polars(aconn, target):
    pl = pytest.importorskip("polars", reason="polars is needed (pip install 'kestrune[polars]')")
    cur = aconn.cursor()
    batch = pa.record_batch({"a": pa.array([1, 2], pa.int64()), "s": ["x", "y"]})
    assert cur.ingest(target, batch) == 2  # __arrow_c_array__ and __arrow_c_stream__
    assert cur.ingest(target, pl.DataFrame({"a": [3], "s": ["z"]}), mode="append") == 1
    reader = pa.RecordBatchReader.from_batches(batch.schema, [batch] * 3)
    assert cur.ingest(target, reader, mode="append") == 6
    cur.execute(f"select count(*), sum(a) from {target}")
    assert cur.fetchone() == (9, 15)


@pytest.mark.parametrize(
    "mode, exists, rows, error",
    [
        ("create", False, 2, None),
        ("create", True, None, raza.errors.DuplicateTable),
        ("append", False, None, raza.ProgrammingError),
        ("append", True, 3, None),
        ("replace", True, 2, None),
        ("create_append", False, 2, None),
        ("create_append", True, 3, None),
        ("bogus", True, None, raza.ProgrammingError),
    ],
)
def test_ingest_modes(aconn, target, mode, exists, rows, error):
    cur = aconn.cursor()
    if exists:
        cur.execute(f"create table {target} (a bigint)")
        cur.execute(f"insert into {target} values (0)")
    data = pa.table({"a": pa.array([1, 2], pa.int64())})
    if error:
        with pytest.raises(error):
            cur.ingest(target, data, mode=mode)
    else:
        assert cur.ingest(target, data, mode=mode) == 2
    cur.execute(f"select to_regclass('{target}') is not null")
    if rows is None:
        assert cur.fetchone() == (exists,)
        return
    cur.execute(f"select count(*) from {target}")
    assert cur.fetchone() == (rows,)


def test_ingest_schema_and_temporary(aconn):
    cur = aconn.cursor()
    cur.execute("drop schema if exists arrow_s cascade; create schema arrow_s")
    try:
        data = pa.table({"a": [1]})
        assert cur.ingest("t", data, db_schema_name="arrow_s") == 1
        cur.execute("select count(*) from arrow_s.t")
        assert cur.fetchone() == (1,)
        cur.execute("select to_regclass('public.t')")
        assert cur.fetchone() == (None,)  # the schema applied to that call only
        assert cur.ingest("arrow_tmp", data, temporary=True) == 1
        cur.execute("select relpersistence from pg_class where oid = 'arrow_tmp'::regclass")
        assert cur.fetchone() == ("t",)
        with pytest.raises(raza.ProgrammingError, match="temporary"):
            cur.ingest("x", data, temporary=True, db_schema_name="arrow_s")
    finally:
        cur.execute("drop schema arrow_s cascade")


def _failing_stream(schema, first):
    def batches():
        yield first
        raise RuntimeError("producer broke")

    return pa.RecordBatchReader.from_batches(schema, batches())


@pytest.mark.parametrize("mode", ["create", "append", "replace"])
def test_ingest_is_atomic(aconn, target, mode):
    cur = aconn.cursor()
    if mode != "create":
        cur.execute(f"create table {target} (a int8 primary key)")
        cur.execute(f"insert into {target} values (1)")
    good = pa.record_batch({"a": pa.array([10, 11], pa.int64())})
    with pytest.raises(raza.DataError, match="producer broke"):
        cur.ingest(target, _failing_stream(good.schema, good), mode=mode)
    if mode == "create":
        cur.execute(f"select to_regclass('{target}')")
        assert cur.fetchone() == (None,)
        return
    if mode == "append":
        dup = pa.RecordBatchReader.from_batches(good.schema, [good, pa.record_batch({"a": pa.array([1], pa.int64())})])
        with pytest.raises(raza.IntegrityError):
            cur.ingest(target, dup, mode=mode)
    cur.execute(f"select array_agg(a) from {target}")
    assert cur.fetchone() == ([1],)


def test_ingest_inside_a_transaction_is_a_savepoint(conn, target):
    cur = conn.cursor()
    cur.execute(f"create table {target} (a int4)")
    cur.execute(f"insert into {target} values (1)")
    with pytest.raises(raza.DataError, match="column 'a'"):
        cur.ingest(target, pa.table({"a": pa.array([2, 2**40], pa.int64())}), mode="append")
    # The open transaction goes on, with its own work and without the failed ingest.
    cur.execute(f"select array_agg(a) from {target}")
    assert cur.fetchone() == ([1],)
    conn.rollback()


@pytest.mark.parametrize(
    "data, match",
    [
        (pa.table({"zz": [1]}), "column 'zz' of the data is not a column"),
        (pa.table({"a": ["x"]}), "column 'a' \\(text\\) cannot be stored in the table's column 'a' of type integer"),
        (pa.table({"a": pa.array([[1]], pa.list_(pa.int32()))}), "cannot be stored"),
    ],
)
def test_ingest_mismatch_is_refused_before_sending(aconn, target, data, match):
    cur = aconn.cursor()
    cur.execute(f"create table {target} (a int4)")
    with pytest.raises(raza.ProgrammingError, match=match):
        cur.ingest(target, data, mode="append")
    cur.execute(f"select count(*) from {target}")
    assert cur.fetchone() == (0,)


@pytest.mark.parametrize(
    "data, error",
    [
        (object(), TypeError),
        (pa.table({"a": pa.array(["x"]).dictionary_encode()}), raza.NotSupportedError),
        (pa.table({"a": pa.array([1], pa.float16())}), raza.NotSupportedError),
        (pa.table({"a": [1], "A": [2]}).rename_columns(["a", "a"]), raza.ProgrammingError),
        (pa.table({}), raza.ProgrammingError),
        (pa.chunked_array([[1]]), raza.ProgrammingError),
        (pa.table({"a": pa.array([1_000], pa.timestamp("ns"))}), None),
    ],
)
def test_ingest_refuses_what_it_cannot_store(aconn, target, data, error):
    cur = aconn.cursor()
    if error is None:
        assert cur.ingest(target, data) == 1
        bad = pa.table({"a": pa.array([1_500], pa.timestamp("ns"))})  # 1.5 µs: not exact in PostgreSQL
        with pytest.raises(raza.DataError, match="column 'a'"):
            cur.ingest(target, bad, mode="append")
        return
    with pytest.raises(error):
        cur.ingest(target, data)


def test_ingest_of_no_rows_creates_the_table(aconn, target):
    cur = aconn.cursor()
    assert cur.ingest(target, pa.table({"a": pa.array([], pa.int16())})) == 0
    cur.execute(f"select count(*) from {target}")
    assert cur.fetchone() == (0,)


def test_ingest_on_closed_cursor(aconn):
    cur = aconn.cursor()
    cur.close()
    with pytest.raises(raza.InterfaceError):
        cur.ingest("x", pa.table({"a": [1]}))
