import pytest

import _pg

SAMPLES = [
    ("UTF8", "caf\u00e9 \u20ac \u65e5\u672c \U0001f600"),
    ("LATIN1", "caf\u00e9 \u00fc\u00df"),
    ("WIN866", "\u041f\u0440\u0438\u0432\u0435\u0442"),
    ("WIN874", "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35"),
    ("WIN1250", "Za\u017c\u00f3\u0142\u0107"),
    ("WIN1251", "\u041f\u0440\u0438\u0432\u0435\u0442"),
    ("WIN1252", "caf\u00e9 \u20ac"),
    ("WIN1253", "\u0393\u03b5\u03b9\u03ac"),
    ("WIN1254", "\u0130stanbul \u011f"),
    ("WIN1255", "\u05e9\u05dc\u05d5\u05dd"),
    ("WIN1256", "\u0645\u0631\u062d\u0628\u0627"),
    ("WIN1257", "\u0104\u017euolas"),
    ("WIN1258", "\u0110\u20ab"),
    ("KOI8R", "\u041f\u0440\u0438\u0432\u0435\u0442"),
    ("KOI8U", "\u0407\u0436\u0430\u043a"),
    ("LATIN2", "\u0142\u00f3d\u017a"),
    ("ISO_8859_5", "\u041f\u0440\u0438\u0432\u0435\u0442"),
    ("EUC_JP", "\u65e5\u672c"),
    ("SJIS", "\u65e5\u672c"),
    ("BIG5", "\u4e2d\u6587"),
    ("GBK", "\u4e2d\u6587"),
    ("EUC_KR", "\ud55c\uad6d"),
]


@pytest.mark.parametrize("encoding, text", SAMPLES)
def test_text_round_trips_in_client_encoding(cnx, encoding, text):
    cnx.query(f"set client_encoding to '{encoding}'")
    assert cnx.parameter("client_encoding") == encoding
    q = cnx.query(f"select $1::text, length($1::text), '{text}'::text", (text,))
    assert q.getresult() == [(text, len(text), text)]
    cnx.query("create temporary table enc (t text)")
    cnx.query("insert into enc values ($1)", (text,))
    cnx.query("set client_encoding to 'UTF8'")
    assert cnx.query("select t from enc").getresult() == [(text,)]


@pytest.mark.parametrize("encoding", ["EUC_TW"])
def test_encodings_without_python_codec_raise_lookup_error(cnx, encoding):
    cnx.query(f"set client_encoding to '{encoding}'")
    with pytest.raises(LookupError):
        cnx.query("select 1")
    cnx.query(b"set client_encoding to 'UTF8'")
    assert cnx.query("select 1").ntuples() == 1


SWITCHES = [("LATIN1", "UTF8"), ("UTF8", "LATIN1"), ("UTF8", "WIN1252"), ("WIN1252", "UTF8")]


@pytest.mark.parametrize("start, switch", SWITCHES)
def test_result_is_decoded_in_the_encoding_its_statement_set(cnx, start, switch):
    sql = f"set client_encoding to '{switch}'; select 'caf\u00e9' as w"
    cnx.query(f"set client_encoding to '{start}'")
    assert cnx.query(sql).getresult() == [("caf\u00e9",)]
    cnx.query(f"set client_encoding to '{start}'")
    src = cnx.source()
    src.execute(sql)
    assert src.fetch(1) == [("caf\u00e9",)]


class Switching:
    """A parameter whose str() changes the client encoding of its connection."""

    def __init__(self, cnx, encoding):
        self.cnx, self.encoding = cnx, encoding

    def __str__(self):
        self.cnx.query(f"set client_encoding to '{self.encoding}'")
        return "caf\u00e9"


@pytest.mark.parametrize("start, switch", SWITCHES)
def test_statement_is_encoded_after_its_parameters_ran(cnx, start, switch):
    cnx.query("create temporary table words (w text)")
    cnx.query(f"set client_encoding to '{start}'")
    cnx.query("insert into words values ($1), ($2), ('caf\u00e9')", (Switching(cnx, switch), "caf\u00e9"))
    assert cnx.parameter("client_encoding") == switch
    cnx.query("set client_encoding to 'UTF8'")
    assert cnx.query("select w from words").getresult() == [("caf\u00e9",)] * 3


def test_error_messages_are_decoded_in_the_client_encoding(cnx):
    cnx.query("set client_encoding to 'LATIN1'")
    with pytest.raises(_pg.ProgrammingError, match="caf\u00e9") as info:
        cnx.query('select * from "caf\u00e9"')
    assert cnx.error == str(info.value)
    with pytest.raises(_pg.ProgrammingError, match="caf\u00e9"):
        cnx.source().execute('select * from "caf\u00e9"')


def test_text_is_encoded_again_when_another_thread_changed_the_encoding(cnx):
    """The encoding can change while a statement's text is being encoded
    (another thread's statement runs meanwhile): the text is then encoded
    again in the encoding in force when it is sent."""
    import codecs
    import threading

    def encode(text, errors="strict"):
        if not switched:
            switched.append(True)
            worker = threading.Thread(target=cnx.query, args=("set client_encoding to 'UTF8'",))
            worker.start()
            worker.join()
        return codecs.latin_1_encode(text, errors)

    info = codecs.CodecInfo(encode, codecs.latin_1_decode, name="euc_tw")
    search = lambda name: info if name == "euc_tw" else None  # noqa: E731
    switched = []
    codecs.register(search)
    try:
        cnx.query("create temporary table words (w text)")
        cnx.query("set client_encoding to 'EUC_TW'")
        cnx.query("insert into words values ('caf\u00e9'), ($1)", ("caf\u00e9",))
    finally:
        codecs.unregister(search)
    assert switched and cnx.parameter("client_encoding") == "UTF8"
    assert cnx.query("select w from words").getresult() == [("caf\u00e9",)] * 2


# Characters whose second byte is a backslash ("\\x5c"): escaping must take
# them whole.
EMBEDDED_ASCII = [
    ("SJIS", "\u30bd\u4e88 \\ \""),
    ("BIG5", "\u4e48\u4f62"),
    ("GBK", "\u4e57\u4fd3"),
    ("GB18030", "\u4e57\u360e"),
]


@pytest.mark.parametrize("encoding, text", EMBEDDED_ASCII)
def test_array_parameters_in_encodings_that_embed_ascii(cnx, encoding, text):
    cnx.query("create temp table sent (t text, a text[])")
    cnx.query(f"set client_encoding to '{encoding}'")
    _pg.typed_execute(cnx, "insert into sent values ($1, $2)", (text, [text, None, "x"]))
    cnx.query("set client_encoding to 'UTF8'")
    assert _pg.typed_query(cnx, "select t, a from sent").fetch() == [(text, [text, None, "x"])]


@pytest.mark.parametrize("encoding, text", SAMPLES + EMBEDDED_ASCII)
def test_copy_rows_are_written_in_the_client_encoding(encoding, text):
    import raza

    with raza.connect() as conn:
        cur = conn.cursor()
        cur.execute("create temp table copied (t text, a text[])")
        cur.execute(f"set client_encoding to '{encoding}'")
        with cur.copy("copy copied from stdin") as copy:
            copy.write_row((text, [text, None]))
            copy.write_rows([(text + "\t\\", None)])
        cur.execute("set client_encoding to 'UTF8'")
        cur.execute("select t, a from copied")
        assert cur.fetchall() == [(text, [text, None]), (text + "\t\\", None)]
