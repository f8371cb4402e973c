import array

import pytest

import _pg


@pytest.fixture
def table(cnx):
    cnx.query("create temporary table items (id int, name text)")
    return "items"


def test_statement_outcomes(cnx, table):
    assert type(cnx.query("select 1")).__name__ == "Query"
    assert cnx.query("insert into items values (1, 'a')") == "1"
    assert cnx.query("insert into items values (2, 'b'), (3, 'c')") == "2"
    assert cnx.query("update items set name = 'x' where id = 99") == "0"
    assert cnx.query("delete from items where id < 3") == "2"
    assert cnx.query("create temporary table other (x int)") is None
    assert cnx.query("set search_path to default") is None
    assert cnx.query("copy items from stdin") is None
    # the next statement ends the COPY that nobody fed, and runs normally
    assert cnx.query("select 1").ntuples() == 1


def test_empty_query(cnx):
    with pytest.raises(ValueError) as info:
        cnx.query("")
    assert str(info.value) == "Empty query"


@pytest.mark.parametrize("sql", [5, None, bytearray(b"select 1")])
def test_sql_must_be_text(cnx, sql):
    with pytest.raises(TypeError) as info:
        cnx.query(sql)
    assert str(info.value) == "Method query() expects a string as first argument"


def test_wrong_argument_count(cnx):
    with pytest.raises(TypeError):
        cnx.query()
    with pytest.raises(TypeError):
        cnx.query("select 1", (), ())


def test_bytes_sql(cnx):
    assert cnx.query(b"select 1, 2").listfields() == ("?column?", "?column?")


@pytest.mark.parametrize("args, expected", [
    ([], None),
    ((), None),
])
def test_empty_parameters_run_without_parameters(cnx, args, expected):
    assert cnx.query("select 1 as a", args).listfields() == ("a",)


@pytest.mark.parametrize("sql, args, expected", [
    ("select $1", [(1,)], [("1",)]),
    ("select $1, $2", [[1, 2]], [("1", "2")]),
    ("select $1, $2", ((1, 2),), [("1", "2")]),
    ("select $1", [[[1]]], [("[1]",)]),
    ("select $1, $2", "ab", [("a", "b")]),
    ("select $1", (None,), [(None,)]),
    ("select $1", (True,), [("True",)]),
    ("select $1", (b"x",), [("x",)]),
    ("select $1", (1.5,), [("1.5",)]),
    ("select $1", iter(["it"]), [("it",)]),
    ("select $1::int + $2::int", (40, 2), [(42,)]),
])
def test_parameters(cnx, sql, args, expected):
    assert cnx.query(sql, args).getresult() == expected


def test_parameter_not_iterable(cnx):
    with pytest.raises(TypeError) as info:
        cnx.query("select $1", 5)
    assert str(info.value) == "Method query() expects a sequence as second argument"


def test_parameter_iteration_error_passes_through(cnx):
    def broken():
        yield 1
        raise KeyError("inside")
    with pytest.raises(KeyError):
        cnx.query("select $1", broken())


def test_parameter_without_string_form(cnx):
    class NoStr:
        def __str__(self):
            raise RuntimeError("no")
    with pytest.raises(TypeError) as info:
        cnx.query("select $1", (NoStr(),))
    assert str(info.value) == "Query parameter has no string representation"


@pytest.mark.parametrize("sql, args", [
    ("select 'a\0b'", None),
    (b"select 'a\0b'", None),
    ("select $1", ("a\0b",)),
    ("select $1", (b"a\0b",)),
])
def test_nul_bytes_are_refused(cnx, sql, args):
    with pytest.raises(ValueError):
        cnx.query(sql) if args is None else cnx.query(sql, args)
    assert cnx.transaction() == _pg.TRANS_IDLE


BUFFERS = [
    bytearray(b"caf\xc3\xa9"),
    memoryview(b"caf\xc3\xa9"),
    memoryview(bytearray(b"caf\xc3\xa9")),
    memoryview(b"-c-a-f-\xc3-\xa9")[1::2],  # not contiguous
    array.array("B", b"caf\xc3\xa9"),
]


@pytest.mark.parametrize("buffer", BUFFERS, ids=lambda b: type(b).__name__)
def test_buffer_parameters_are_taken_as_bytes(cnx, buffer):
    cnx.query("create temporary table buffers (t text, b bytea)")
    cnx.query("insert into buffers values ($1, $2)", (buffer, buffer))
    cnx.query("insert into buffers values ($1, $2)", (bytes(buffer), bytes(buffer)))
    rows = cnx.query("select t, b from buffers").getresult()
    assert rows == [("caf\u00e9", b"caf\xc3\xa9")] * 2


@pytest.mark.parametrize("buffer", [bytearray(b"a\0b"), memoryview(b"a\0b")], ids=["bytearray", "memoryview"])
def test_buffer_parameter_with_nul_is_refused_like_bytes(cnx, buffer):
    with pytest.raises(ValueError) as as_bytes:
        cnx.query("select $1", (b"a\0b",))
    with pytest.raises(ValueError) as info:
        cnx.query("select $1", (buffer,))
    assert str(info.value) == str(as_bytes.value)


def test_many_parameters(cnx):
    n = 500
    sql = "select " + ", ".join(f"${i + 1}::int" for i in range(n))
    assert cnx.query(sql, list(range(n))).getresult() == [tuple(range(n))]


def test_query_object_methods(cnx):
    q = cnx.query("select 1 as a, 'x' as \"B\", 3 as c from generate_series(1, 4)")
    assert q.ntuples() == 4
    assert q.listfields() == ("a", "B", "c")
    assert q.fieldname(1) == "B"
    assert q.fieldnum("c") == 2
    assert q.fieldnum('"B"') == 1
    for bad in (-1, 3):
        with pytest.raises(ValueError, match="^Invalid field number$"):
            q.fieldname(bad)
    for bad in ("a", None, 2**40):
        with pytest.raises(TypeError, match=r"^Method fieldname\(\) takes an integer as argument$"):
            q.fieldname(bad)
    with pytest.raises(TypeError, match=r"^Method fieldname\(\) takes an integer as argument$"):
        q.fieldname()
    with pytest.raises(ValueError, match="^Unknown field$"):
        q.fieldnum("zzz")
    with pytest.raises(TypeError, match=r"^Method fieldnum\(\) takes a string as argument$"):
        q.fieldnum(1)


def test_query_without_rows_or_columns(cnx):
    assert cnx.query("select 1 where false").ntuples() == 0
    assert cnx.query("select from generate_series(1, 3)").listfields() == ()


def test_query_objects_outlive_their_connection(cnx):
    q = cnx.query("select 7 as seven")
    cnx.close()
    assert q.ntuples() == 1
    assert q.listfields() == ("seven",)
    assert q.getresult() == [(7,)]
    with pytest.raises(TypeError, match="^Connection is not valid$"):
        cnx.query("select 1")


def test_query_keeps_the_encoding_it_was_made_with(cnx):
    cnx.query("set client_encoding to 'LATIN1'")
    q = cnx.query("select convert_from('\\xe9'::bytea, 'LATIN1') as e")
    cnx.query("set client_encoding to 'UTF8'")
    assert q.getresult() == [("\u00e9",)]
    assert cnx.query("select $1", ("\u20ac",)).getresult() == [("\u20ac",)]


def test_latin1_connection_stores_str_of_objects_in_its_encoding(cnx):
    class Cafe:
        def __str__(self):
            return "caf\u00e9"
    cnx.query("set client_encoding to 'LATIN1'")
    cnx.query("create temporary table words (w text)")
    cnx.query("insert into words values ($1), ($2)", (Cafe(), "caf\u00e9"))
    cnx.query("set client_encoding to 'UTF8'")
    assert cnx.query("select w, length(w) from words").getresult() == [("caf\u00e9", 4)] * 2


def test_unencodable_text_raises_the_codec_error(cnx):
    cnx.query("set client_encoding to 'LATIN1'")
    with pytest.raises(UnicodeEncodeError):
        cnx.query("select '\u20ac'")
    with pytest.raises(UnicodeEncodeError):
        cnx.query("select $1", ("\u20ac",))
    with pytest.raises(UnicodeEncodeError):
        cnx.query("select $1", ("\ud800",))


def test_parameter_whose_str_changes_the_parameter_list(cnx):
    params = []

    class Shrinker:
        def __str__(self):
            params.clear()
            return "gone"

    params.extend([Shrinker(), "b", "c"])
    assert cnx.query("select $1, $2, $3", params).getresult() == [("gone", "b", "c")]
