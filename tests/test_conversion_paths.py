"""Values are the same whichever way the converter takes: plain integers,
hex bytea, short ASCII text, Decimal construction, array elements and dict
rows have fast paths, and each must give exactly what the general path (the
interpreter's own parsers and calls, or the literal parser driven from
Python) gives, type included, at the edges and with NULLs."""
import decimal
import math
import random
import threading

import pytest

import _pg

INTS = [0, 1, -1, 7, -9, 12, 99999, 1234567, -1234567, 12345678, -12345678, 123456789,
        2**31 - 1, -2**31, 10**15, 999999999999999999, -999999999999999999,
        10**18, -10**18, 2**63 - 1, -2**63]


def same(a, b):
    """Equal, of the same type, and for lists the same all the way down."""
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, decimal.Decimal) and a.is_nan():
        return b.is_nan() and str(a) == str(b)
    return a == b and str(a) == str(b)


@pytest.mark.parametrize("typ", ["int2", "int4", "int8", "oid"])
def test_integers_match_the_interpreter_parser(cnx, typ):
    lo, hi = {"int2": (-2**15, 2**15 - 1), "int4": (-2**31, 2**31 - 1),
              "int8": (-2**63, 2**63 - 1), "oid": (0, 2**32 - 1)}[typ]
    values = sorted({v for v in INTS + [lo, hi, lo + 1, hi - 1] if lo <= v <= hi})
    literal = "{" + ",".join(map(str, values)) + ",NULL}"
    rows = cnx.query(f"select v, v::text from unnest('{literal}'::{typ}[]) v").getresult()
    assert rows[-1] == (None, None)
    for value, text in rows[:-1]:
        assert same(value, int(text))


def test_integer_arrays_match_the_literal_parser(cnx):
    # Elements of 1 to 19 digits, signs, NULLs, nesting and the row's other
    # column, against cast_array() calling int() for each element.
    rng = random.Random(13)
    arrays = [[rng.choice(INTS) if rng.random() > 0.1 else None for _ in range(rng.randrange(0, 12))]
              for _ in range(200)]
    literals = ["{" + ",".join("NULL" if v is None else str(v) for v in a) + "}" for a in arrays]
    q = cnx.query("select a::int8[], a::int8[]::text, 'x' from unnest($1::text[]) a",
                  ["{" + ",".join(f'"{t}"' for t in literals) + "}"])
    for value, text, tail in q.getresult():
        assert same(value, _pg.cast_array(text, int)) and tail == "x"
    two = cnx.query("select '{{1,-22,333},{NULL,55555,-9223372036854775808}}'::int8[],"
                    " '{}'::int4[], null::int4[]").getresult()[0]
    assert two == ([[1, -22, 333], [None, 55555, -2**63]], [], None)


def test_int4_array_elements_at_the_limits(cnx):
    value = cnx.query("select array[-2147483648, 2147483647, 0, -1, 100000000]::int4[]").getresult()[0][0]
    assert same(value, [-2**31, 2**31 - 1, 0, -1, 100000000])


def test_bytea_matches_the_hex_text(cnx):
    rng = random.Random(5)
    blobs = [bytes(rng.randrange(256) for _ in range(n)) for n in range(0, 70)]
    blobs += [b"\x00" * 33, b"\xff" * 17, bytes(range(256))]
    literal = "{" + ",".join('"\\\\x' + b.hex() + '"' for b in blobs) + ",NULL}"
    rows = cnx.query("select b, encode(b, 'hex') from unnest($1::bytea[]) b", [literal]).getresult()
    assert rows[-1] == (None, None)
    for (value, text), blob in zip(rows, blobs):
        assert same(value, bytes.fromhex(text)) and value == blob
    array = cnx.query("select $1::bytea[]", [literal]).getresult()[0][0]
    assert same(array, blobs + [None])


def test_bytea_in_escape_form_still_goes_to_libpq(cnx):
    cnx.query("set bytea_output = escape")
    value = cnx.query("select '\\x00ff41'::bytea, '{\"\\\\\\\\x41\"}'::bytea[]").getresult()[0]
    assert value == (b"\x00\xffA", [b"\\x41"])


def test_short_and_long_texts_decode_alike(cnx):
    # Every length around the word sizes, with one non-ASCII character in
    # the first, a middle and the last position.
    texts = []
    for n in range(0, 80):
        base = "".join(chr(97 + (i * 7) % 26) for i in range(n))
        texts.append(base)
        for pos in {0, n // 2, n - 1} if n else ():
            texts.append(base[:pos] + "\u00e9" + base[pos + 1:])
    rows = cnx.query("select t from unnest($1::text[]) t",
                     ["{" + ",".join(f'"{t}"' for t in texts) + "}"]).getresult()
    assert [r[0] for r in rows] == texts and all(type(r[0]) is str for r in rows)


def test_text_arrays_match_the_literal_parser(cnx):
    words = ["plain", "", "NULL", "null", "a b", " lead", "trail ", 'q"uote', "back\\slash",
             "com,ma", "{brace}", "\u00e9t\u00e9", "x" * 70, "\\", '"']
    rng = random.Random(3)
    arrays = [[rng.choice(words + [None]) for _ in range(rng.randrange(0, 8))] for _ in range(200)]
    for a in arrays:
        value, text = cnx.query("select $1::text[], $1::text[]::text", [_literal(a)]).getresult()[0]
        assert same(value, a) and same(value, _pg.cast_array(text))


def _literal(words):
    def quote(w):
        if w is None:
            return "NULL"
        return '"' + w.replace("\\", "\\\\").replace('"', '\\"') + '"'
    return "{" + ",".join(quote(w) for w in words) + "}"


NUMERICS = ["0", "-0", "0.00", "1", "-1", "123.45", "-99999999.99", "1e-20",
            "1.000000000000000000000000000001",
            "9" * 200, "-" + "1" * 60 + "." + "2" * 60, "NaN", "Infinity", "-Infinity", "0.0000001"]


class PlainSub(decimal.Decimal):
    pass


class WithInit(decimal.Decimal):
    def __init__(self, text):
        self.text = text


class WithNew(decimal.Decimal):
    def __new__(cls, text):
        return super().__new__(cls, text)


class NewGivesSub(decimal.Decimal):
    # __new__ makes an instance of a subclass, whose __init__ a call runs.
    def __new__(cls, text):
        return super().__new__(InitedSub, text)


class InitedSub(NewGivesSub):
    def __init__(self, text):
        self.text = text


@pytest.mark.parametrize("cls", [decimal.Decimal, PlainSub, WithInit, WithNew, NewGivesSub])
def test_decimal_construction_matches_a_plain_call(cnx, cls):
    literal = "{" + ",".join(NUMERICS) + ",NULL}"
    sql = "select n, array[n, null] from unnest($1::numeric[]) n"
    _pg.set_decimal(cls)
    fast = cnx.query(sql, [literal]).getresult()
    _pg.set_decimal(lambda text: cls(text))
    general = cnx.query(sql, [literal]).getresult()
    assert len(fast) == len(NUMERICS) + 1
    for (a, arr_a), (b, arr_b) in zip(fast, general):
        assert same(a, b) and same(arr_a, arr_b)
        if a is not None:
            made = InitedSub if cls is NewGivesSub else cls
            assert type(a) is made and type(arr_a[0]) is made
    if cls in (WithInit, NewGivesSub):  # __init__ runs as in a call
        assert [getattr(v, "text", None) for v, _ in fast[:-1]] == [
            getattr(v, "text", None) for v, _ in general[:-1]]
        assert all(hasattr(v, "text") for v, _ in fast[:-1])


def test_decimals_ignore_the_threads_context(cnx):
    # Decimal(text) is exact whatever the context; so is the quicker way the
    # rows take, which must not touch the context's flags either.
    _pg.set_decimal(decimal.Decimal)
    with decimal.localcontext() as ctx:
        ctx.prec, ctx.Emax, ctx.Emin = 2, 3, -3
        ctx.clear_flags()
        rows = cnx.query("select n, n::text from unnest($1::numeric[]) n",
                         ["{" + ",".join(NUMERICS) + "}"]).getresult()
        assert not any(ctx.flags.values())
    assert [same(value, decimal.Decimal(text)) for value, text in rows] == [True] * len(NUMERICS)


def test_decimal_setting_switched_by_threads():
    # Each thread sets its class and converts; whatever class a value gets,
    # its digits are exact.
    errors = []

    def work(cls):
        try:
            c = _pg.connect()
            for _ in range(100):
                _pg.set_decimal(cls)
                for (value,) in c.query("select g / 8.0 from generate_series(1, 50) g").getresult():
                    assert type(value) in (decimal.Decimal, PlainSub, float)
                    assert float(value) * 8 == round(float(value) * 8)
            c.close()
        except Exception as e:  # noqa: BLE001 - reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(cls,)) for cls in (decimal.Decimal, PlainSub, None)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    _pg.set_decimal(decimal.Decimal)
    assert not errors


def test_decimal_class_that_converts_rows_while_it_runs(cnx):
    # __new__ may run a conversion of its own; each gets its own arguments.
    inner = cnx.query("select 1.5::numeric")

    class Nested(decimal.Decimal):
        def __new__(cls, text):
            _pg.set_decimal(None)
            nested = inner.getresult()[0][0]
            _pg.set_decimal(Nested)
            return super().__new__(cls, text) if nested == 1.5 else None

    _pg.set_decimal(Nested)
    rows = cnx.query("select n from unnest('{1.25,2.50,NaN}'::numeric[]) n").getresult()
    assert [str(r[0]) for r in rows] == ["1.25", "2.50", "NaN"]
    assert all(type(r[0]) is Nested for r in rows)


def test_dict_rows_match_tuple_rows(cnx):
    sql = ("select g as a, g::text as b, case when g % 2 = 0 then null else g * 1.5 end as c,"
           " array[g, null] as d, g as a from generate_series(1, 50) g")
    q = cnx.query(sql)
    tuples = q.getresult()
    dicts = q.dictresult()
    assert [list(d) for d in dicts] == [["a", "b", "c", "d"]] * 50
    for t, d in zip(tuples, dicts):
        # The later column of a repeated name wins, in the first one's place.
        assert d == {"a": t[4], "b": t[1], "c": t[2], "d": t[3]}
        assert all(same(d[k], v) for k, v in zip("bcd", t[1:4]))
    assert q.dictresult() == dicts


FLOAT_TEXTS = ["0", "-0", "1", "-1", "0.5", "-0.5", ".5", "5.", "123.45", "-99999999.99", "0.000000001",
               "9007199254740992", "9007199254740993", "900719925474099.3", "0.1", "0.3",
               "1.7976931348623157",
               "4.9406564584124654", "123456789012345678", "1234567890123456789", "12345678901234567890",
               "0.0000000000000000001", "1.00000000000000000001", "2.2250738585072014", "3.14159265358979",
               "1e10", "1.5e-7", "NaN", "Infinity", "-Infinity"]


@pytest.mark.parametrize("typ", ["float8", "float4", "numeric"])
def test_floats_match_the_interpreter_parser(cnx, typ):
    # numeric goes to float while the decimal setting is unset; float4 texts
    # are read as doubles, as the interpreter's parser reads them.
    rng = random.Random(11)
    texts = list(FLOAT_TEXTS)
    for _ in range(300):
        whole, frac = rng.randrange(10 ** rng.randrange(1, 12)), rng.randrange(10 ** rng.randrange(0, 10))
        texts.append(f"{rng.choice(['', '-'])}{whole}.{frac}")
    _pg.set_decimal(None)
    literal = "{" + ",".join(texts) + ",NULL}"
    rows = cnx.query(f"select v, v::text, array[v] from unnest('{literal}'::{typ}[]) v").getresult()
    assert rows[-1] == (None, None, [None])
    for value, text, array in rows[:-1]:
        expected = float(text)
        assert type(value) is float and type(array[0]) is float
        if expected != expected:
            assert value != value and array[0] != array[0]
        else:
            assert value == expected and math.copysign(1, value) == math.copysign(1, expected)
            assert array[0] == expected
