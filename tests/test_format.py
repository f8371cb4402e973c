"""str() of a query result: the plain-text table."""

import pytest


def table(cnx, sql):
    return str(cnx.query(sql))


def test_mixed_columns_with_null(cnx):
    text = table(cnx, "select 1::int4 as n, 'hello'::text as word union all select 100, null")
    assert text == " n |word \n---+-----\n  1|hello\n100|     \n(2 rows)"


def test_no_columns_renders_nothing_selected(cnx):
    assert table(cnx, "select from generate_series(1, 3)") == "(nothing selected)"


@pytest.mark.parametrize(
    "sql, expected",
    [
        # values shorter than the name: the name is not padded
        ("select 'a'::text as word", "word\n----\na   \n(1 row)"),
        # a one-byte name centred in a width of 3, then of 4 (odd space right)
        ("select 'abc'::text as x", " x \n---\nabc\n(1 row)"),
        ("select 'abcd'::text as x", " x  \n----\nabcd\n(1 row)"),
        # no rows: the count line follows the separator
        ("select 1 as x where false", "x\n-\n(0 rows)"),
        # numeric types pad on the left, other types on the right
        ("select 1.5::numeric as amount, 'ab'::varchar as code",
         "amount|code\n------+----\n   1.5|ab  \n(1 row)"),
        ("select 7::int8 as a, 2::float8 as b, '$1.00'::money as c",
         "a|b|  c  \n-+-+-----\n7|2|$1.00\n(1 row)"),
    ],
)
def test_layout(cnx, sql, expected):
    assert table(cnx, sql) == expected


# (client encoding, statement, table): widths count display columns
WIDE = [
    ("UTF8", "select 'é'::text as x", "x\n-\né\n(1 row)"),
    ("UTF8", "select 'café'::text as w, 1 as n union all select 'tea', 22",
     " w  |n \n----+--\ncafé| 1\ntea |22\n(2 rows)"),
    # East Asian wide and fullwidth characters take two columns
    ("UTF8", "select '日本'::text as x", " x  \n----\n日本\n(1 row)"),
    ("UTF8", "select 1 as \"日本\", 'Ａ🐍'::text as y",
     "日本| y  \n----+----\n   1|Ａ🐍\n(1 row)"),
    # combining marks and format characters take none
    ("UTF8", "select 'e\u0301t\u0301e\u0301'::text as x, 'a\u200bb'::text as y",
     " x |y \n---+--\ne\u0301t\u0301e\u0301|a\u200bb\n(1 row)"),
    ("LATIN1", "select 'café'::text as w, 1 as n union all select 'tea', 22",
     " w  |n \n----+--\ncafé| 1\ntea |22\n(2 rows)"),
    ("WIN1252", "select '€ café'::text as \"é\", 1 as n",
     "  é   |n\n------+-\n€ café|1\n(1 row)"),
    ("EUC_JP", "select '日本'::text as x, 'ab'::text as \"名\"",
     " x  |名\n----+--\n日本|ab\n(1 row)"),
]


@pytest.mark.parametrize("encoding, sql, expected", WIDE)
def test_columns_align_by_display_width(cnx, encoding, sql, expected):
    cnx.query(f"set client_encoding to '{encoding}'")
    assert table(cnx, sql) == expected
    src = cnx.source()
    src.execute(sql)
    assert str(src) == expected


def test_many_rows_end_with_plural_count(cnx):
    text = table(cnx, "select g from generate_series(1, 12) g")
    lines = text.split("\n")
    assert lines[0] == "g "
    assert lines[2] == " 1" and lines[13] == "12"
    assert lines[-1] == "(12 rows)"


@pytest.mark.parametrize("encoding", ["UTF8", "LATIN1"])
def test_binary_columns_show_a_mark(cnx, encoding):
    cnx.query(f"set client_encoding to '{encoding}'")
    # A binary cursor is the way a text-format session receives binary values.
    cnx.query("begin")
    cnx.query("declare c binary cursor for select 'ab'::bytea as x union all select null")
    text = table(cnx, "fetch 1 from c")
    assert text == "   x    \n--------\n<binary>\n(1 row)"
    assert table(cnx, "fetch 1 from c") == "   x    \n--------\n        \n(1 row)"
    assert table(cnx, "fetch 1 from c") == "x\n-\n(0 rows)"
    cnx.query("rollback")


@pytest.mark.parametrize("encoding", ["LATIN1", "WIN1252", "UTF8"])
def test_text_is_decoded_in_the_client_encoding(cnx, encoding):
    cnx.query(f"set client_encoding to '{encoding}'")
    lines = table(cnx, "select 'é'::text as \"é\"").split("\n")
    assert [line.strip() for line in lines] == ["é", "-" * len(lines[1]), "é", "(1 row)"]


def test_undecodable_text_raises(cnx):
    cnx.query("set client_encoding to 'SQL_ASCII'")
    with pytest.raises(UnicodeDecodeError):
        table(cnx, b"select '\xc3\xa9'::text as x")


WIDTH_TABLE_UNICODE = "14.0.0"  # src/query/width_table.h


def display_width(text):
    """Terminal columns of `text`: 0 for marks and format characters, 2 for
    East Asian wide and fullwidth characters, else 1."""
    import unicodedata

    def one(ch):
        if unicodedata.category(ch) in ("Mn", "Me", "Cf"):
            return 0
        return 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1

    return sum(one(ch) for ch in text)


def test_every_kind_of_character_keeps_the_next_column_aligned(cnx):
    import unicodedata

    # The module's width table is made from one Unicode version; a newer
    # interpreter's data gives the characters assigned since then widths of
    # their own.
    if unicodedata.unidata_version != WIDTH_TABLE_UNICODE:
        pytest.skip(f"width table of Unicode {WIDTH_TABLE_UNICODE}, "
                    f"interpreter's data {unicodedata.unidata_version}")
    chars = [chr(cp) for cp in range(0xA0, 0x110000, 37)
             if unicodedata.category(chr(cp)) not in ("Cn", "Cs", "Co", "Zl", "Zp")]
    cnx.query("create temporary table chars (c text)")
    cnx.inserttable("chars", [(f"<{ch}>",) for ch in chars])
    lines = table(cnx, "select c, 'x' as y from chars").split("\n")
    assert len(lines) == len(chars) + 3
    bars = {display_width(line.split("|")[0]) for line in lines[:1] + lines[2:-1]}
    assert bars == {max(display_width(f"<{ch}>") for ch in chars)}
