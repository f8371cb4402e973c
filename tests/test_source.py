"""The raza.Source cursor: execution, row access and COPY streaming."""

import codecs
import gc
import sys
import threading
import time

import pytest

import _pg

EMPTY, DML, DDL, DQL = _pg.RESULT_EMPTY, _pg.RESULT_DML, _pg.RESULT_DDL, _pg.RESULT_DQL


@pytest.fixture
def src(cnx):
    return cnx.source()


@pytest.fixture
def five(src):
    """A Source holding a result of five rows of (int, text)."""
    src.execute("select g, 'r' || g from generate_series(1, 5) g")
    return src


@pytest.fixture
def pair(src):
    """A Source with a COPY-able temporary table of two columns."""
    src.execute("create temp table pair (n int, word text)")
    return src


def table_rows(cnx, name):
    s = cnx.source()
    s.execute(f"select * from {name} order by 1")
    return s.fetch(-1)


# ---- creation, attributes and str() ----

def test_new_source(src, cnx):
    assert (src.resulttype, src.ntuples, src.nfields, src.arraysize) == (EMPTY, 0, 0, 1)
    assert str(src) == "(empty PostgreSQL source object)"
    assert src.pgcnx is cnx
    assert type(src).__name__ == "Source"


def test_source_type_cannot_be_made_or_extended(src):
    with pytest.raises(TypeError):
        type(src)()
    with pytest.raises(TypeError):
        type("Sub", (type(src),), {})


def test_dir_ends_with_attributes(src):
    names = src.__dir__()
    assert names[-5:] == ["pgcnx", "arraysize", "resulttype", "ntuples", "nfields"]
    assert "fetch" in names and "putdata" in names


@pytest.mark.parametrize("value", [10, True, 0, -1])
def test_arraysize_takes_ints(src, value):
    src.arraysize = value
    assert src.arraysize == value


def test_attribute_assignment_rules(src):
    with pytest.raises(TypeError, match="^arraysize must be integer$"):
        src.arraysize = "10"
    with pytest.raises(TypeError, match="^arraysize must be integer$"):
        del src.arraysize
    with pytest.raises(OverflowError):
        src.arraysize = 2**64
    for name in ("ntuples", "resulttype", "other"):
        with pytest.raises(TypeError, match="^Not a writable attribute$"):
            setattr(src, name, 1)
    with pytest.raises(AttributeError):
        src.nonexistent
    assert src.arraysize == 1


# ---- execute() ----

def test_select(src):
    assert src.execute("select 1::int4 as n, 'hello'::text as word union all select 100, null") is None
    assert (src.resulttype, src.ntuples, src.nfields) == (DQL, 2, 2)
    assert str(src) == " n |word \n---+-----\n  1|hello\n100|     \n(2 rows)"


def test_update_returns_count(pair):
    pair.execute("insert into pair select g, 'x' from generate_series(1, 5) g")
    assert pair.execute("update pair set word = 'y'") == 5
    assert (pair.resulttype, pair.ntuples, pair.nfields) == (DML, 0, 0)
    assert str(pair) == "UPDATE 5"


@pytest.mark.parametrize(
    "sql, status",
    [("create temp table made (a int)", "CREATE TABLE"), ("set search_path to public", "SET")],
)
def test_command_without_count(src, sql, status):
    assert src.execute(sql) == -1
    assert src.resulttype == DDL
    assert str(src) == status


def test_bytes_are_executed_unchanged(src):
    src.execute("select 'é'".encode())
    assert src.fetch() == [("é",)]


@pytest.mark.parametrize("sql", ["", "   ", b""])
def test_empty_query_leaves_no_result(five, sql):
    with pytest.raises(ValueError, match="^Empty query$"):
        five.execute(sql)
    assert five.resulttype == EMPTY and five.ntuples == 0
    with pytest.raises(_pg.DatabaseError, match="^No result$"):
        five.fetch()


def test_syntax_error_drops_previous_result(five):
    with pytest.raises(_pg.ProgrammingError) as info:
        five.execute("selec 1")
    assert info.value.sqlstate == "42601"
    assert five.resulttype == EMPTY
    with pytest.raises(_pg.DatabaseError, match="^No result$"):
        five.oidstatus()


def test_server_error_class_follows_sqlstate(src):
    with pytest.raises(_pg.DataError) as info:
        src.execute("select 1/0")
    assert info.value.sqlstate == "22012"


@pytest.mark.parametrize(
    "sql, error",
    [(42, TypeError), (None, TypeError), ("select 1\0; drop table x", ValueError),
     (b"select 1\0", ValueError)],
)
def test_bad_sql_argument_keeps_previous_result(five, sql, error):
    with pytest.raises(error):
        five.execute(sql)
    assert five.resulttype == DQL and len(five.fetch(-1)) == 5


def test_execute_type_error_message(src):
    with pytest.raises(TypeError, match=r"^Method execute\(\) expects a string as argument$"):
        src.execute(1)


def test_unencodable_sql(src, cnx):
    cnx.query("set client_encoding to 'LATIN1'")
    with pytest.raises(UnicodeEncodeError):
        src.execute("select '€'")


def test_oidstatus(pair):
    pair.execute("insert into pair values (1, 'a')")
    # Tables have no OIDs on current servers: the server reports 0.
    assert pair.oidstatus() is None
    pair.execute("select 1")
    assert pair.oidstatus() is None


def test_execute_resets_cursor(five):
    five.fetch(3)
    five.execute("select g from generate_series(1, 2) g")
    assert five.fetch(-1) == [("1",), ("2",)]


# ---- closing ----

def test_closed_source(five):
    assert five.close() is None
    assert five.resulttype == EMPTY
    assert str(five) == "(empty PostgreSQL source object)"
    for call in (lambda: five.execute("select 1"), five.oidstatus, five.fetch, five.movefirst,
                 five.listinfo, lambda: five.field(0), lambda: five.putdata(None), five.getdata,
                 lambda: five.pgcnx):
        with pytest.raises(_pg.OperationalError, match="^Object has been closed$") as info:
            call()
        assert info.value.sqlstate is None
    assert five.close() is None
    five.arraysize = 3
    assert five.arraysize == 3


def test_closed_connection(five, cnx):
    five.fetch()
    make_source = cnx.source  # looked up while the connection is open
    cnx.close()
    for call in (lambda: five.execute("select 1"), five.fetch, lambda: five.putdata(b"x"),
                 five.getdata):
        with pytest.raises(_pg.OperationalError, match="^Connection has been closed$"):
            call()
    # The held result stays readable.
    assert five.ntuples == 5 and five.pgcnx is cnx
    five.movenext()
    assert five.field(1) == "r3"
    assert five.fieldinfo(0)[1] == "g"
    assert len(five.listinfo()) == 2
    assert five.oidstatus() is None
    assert str(five).endswith("(5 rows)")
    with pytest.raises(_pg.OperationalError, match="^Connection has been closed$"):
        make_source()


def test_source_keeps_connection_alive():
    src = _pg.connect().source()
    src.execute("select 1")
    assert src.fetch() == [("1",)]


# ---- fetch() and the moves ----

def test_fetch_in_batches_of_arraysize(five):
    five.arraysize = 2
    sizes = [len(five.fetch()) for _ in range(5)]
    assert sizes == [2, 2, 1, 0, 0]


def test_fetch_counts(five):
    assert five.fetch(0) == [] and five.fetch(-5) == []
    assert five.fetch(2) == [("1", "r1"), ("2", "r2")]
    assert five.fetch(-1) == [("3", "r3"), ("4", "r4"), ("5", "r5")]
    five.movefirst()
    assert len(five.fetch(100)) == 5


@pytest.mark.parametrize("args", [("2",), (1, 2), (2.0,), (2**64,)])
def test_fetch_argument_errors(five, args):
    with pytest.raises(TypeError, match=r"^fetch\(num\), with num \(integer, optional\)$"):
        five.fetch(*args)
    assert len(five.fetch(-1)) == 5


def test_fetch_values(src, cnx):
    src.execute("select null::int, ''::text, 'a\tb'::text, 1.5::numeric, '{1,2}'::int[]")
    assert src.fetch() == [(None, "", "a\tb", "1.5", "{1,2}")]


def test_fetch_binary_values_are_bytes(src):
    src.execute("begin")
    src.execute("declare c binary cursor for select 'a\\000b'::bytea, 7::int4, null::text")
    src.execute("fetch all from c")
    assert src.fetch() == [(b"a\0b", b"\0\0\0\x07", None)]
    src.execute("rollback")


def test_fetch_undecodable_text_is_bytes(src, cnx):
    # SQL_ASCII passes the server's UTF-8 bytes through; they are not ASCII.
    cnx.query("set client_encoding to 'SQL_ASCII'")
    src.execute("select 'é'::text, 'plain'::text".encode())
    assert src.fetch() == [("é".encode(), "plain")]


def test_fetch_latin1_text_is_decoded(src, cnx):
    cnx.query("set client_encoding to 'LATIN1'")
    src.execute("select 'é'::text")
    assert src.fetch() == [("é",)]


def test_moves(five):
    five.fetch(-1)
    five.movenext()  # after the last row: stays
    assert five.fetch() == []
    five.moveprev()
    assert five.fetch(1) == [("5", "r5")]
    five.movefirst()
    five.moveprev()  # at row 0: stays
    assert five.fetch() == [("1", "r1")]
    five.movelast()
    assert five.fetch(-1) == [("5", "r5")]


def test_movelast_without_rows(src):
    src.execute("select 1 where false")
    src.movelast()
    assert src.fetch() == []
    assert src.field(0) is None


# ---- fields ----

@pytest.fixture
def titled(src):
    src.execute("select 'Dune'::text as title, 1965::int2 as year, 'x'::varchar(7) as code")
    return src


@pytest.mark.parametrize("desc", ["title", "Title", 0, False])
def test_fieldinfo_of_text_column(titled, desc):
    assert titled.fieldinfo(desc) == (0, "title", 25, -1, -1)


def test_listinfo(titled):
    assert titled.listinfo() == ((0, "title", 25, -1, -1), (1, "year", 21, 2, -1),
                                 (2, "code", 1043, -1, 11))


@pytest.mark.parametrize("desc", ["Title", "title", 0, '"title"'])
def test_field_of_current_row(titled, desc):
    assert titled.field(desc) == "Dune"
    assert titled.field(1) == "1965"
    assert titled.fetch() == [("Dune", "1965", "x")]
    assert titled.field(desc) is None  # the cursor stands after the last row


@pytest.mark.parametrize("desc", [7, -1, 2**70, "nope", '"Title"', "title\0x"])
def test_unknown_field(titled, desc):
    for method in (titled.field, titled.fieldinfo):
        with pytest.raises(ValueError, match="^Unknown field$"):
            method(desc)


@pytest.mark.parametrize("method", ["field", "fieldinfo"])
@pytest.mark.parametrize("desc", [b"title", 1.0, None])
def test_field_descriptor_type(titled, method, desc):
    with pytest.raises(TypeError, match=rf"^Method {method}\(\) needs a string or integer as argument$"):
        getattr(titled, method)(desc)


def test_field_null_is_empty(src):
    src.execute("select null::text as a")
    assert src.field("a") == ""


def test_field_of_binary_column_is_what_fetch_gives(src):
    src.execute("begin")
    src.execute("declare c binary cursor for select 7::int4, 'a\\000b'::bytea, ''::text, 'word'::text,"
                " null::int4")
    src.execute("fetch all from c")
    fields = [src.field(j) for j in range(5)]
    assert fields == [b"\0\0\0\x07", b"a\0b", b"", b"word", ""]
    assert src.fetch() == [tuple(fields[:4]) + (None,)]
    src.execute("rollback")


def test_row_methods_need_tuples(pair):
    pair.execute("insert into pair values (1, 'a')")
    calls = [pair.fetch, pair.movefirst, pair.movelast, pair.movenext, pair.moveprev,
             pair.listinfo, lambda: pair.field(0), lambda: pair.fieldinfo(0)]
    for call in calls:
        with pytest.raises(_pg.DatabaseError, match="^Last query did not return tuples$"):
            call()
    pair.close()
    for call in calls:
        with pytest.raises(_pg.OperationalError, match="^Object has been closed$"):
            call()


def test_row_methods_need_a_result(src):
    for call in (src.fetch, src.movefirst, src.listinfo, lambda: src.field(0), src.oidstatus):
        with pytest.raises(_pg.DatabaseError, match="^No result$"):
            call()


# ---- COPY in ----

def test_copy_in_str_bytes_and_end(pair, cnx):
    assert pair.execute("copy pair from stdin") == -1
    assert (pair.resulttype, str(pair)) == (DDL, "")
    assert pair.putdata("") is None
    assert pair.putdata(b"") is None
    assert pair.putdata("1\tóne\n") is None
    assert pair.putdata(b"2\ttwo\n") is None
    assert pair.putdata("3\tt") is None  # a row may come in parts
    assert pair.putdata("hree\n") is None
    assert pair.putdata(None) == 3
    assert pair.resulttype == EMPTY
    assert table_rows(cnx, "pair") == [("1", "óne"), ("2", "two"), ("3", "three")]


def test_copy_in_large_buffer_in_pieces(pair, cnx):
    pair.execute("copy pair from stdin")
    rows = "".join(f"{i}\t{'w' * (i % 97)}\n" for i in range(60000))
    assert len(rows) > 3 * 2**20
    pair.putdata(rows)
    assert pair.putdata(None) == 60000
    pair.execute("select sum(length(word)) from pair")
    assert pair.fetch() == [(str(sum(i % 97 for i in range(60000))),)]


def test_copy_in_encodes_with_client_encoding(pair, cnx):
    cnx.query("set client_encoding to 'LATIN1'")
    pair.execute("copy pair from stdin")
    pair.putdata("1\tcafé\n")
    assert pair.putdata(None) == 1
    cnx.query("set client_encoding to 'UTF8'")
    assert table_rows(cnx, "pair") == [("1", "café")]


def test_copy_in_unencodable_str_keeps_copy(pair, cnx):
    cnx.query("set client_encoding to 'LATIN1'")
    pair.execute("copy pair from stdin")
    with pytest.raises(UnicodeEncodeError):
        pair.putdata("1\t€\n")
    with pytest.raises(UnicodeEncodeError):
        pair.putdata(ValueError("€"))
    pair.putdata("1\tok\n")
    assert pair.putdata(None) == 1


@pytest.mark.parametrize("abort", [Exception("bad data"), ValueError("bad data")])
def test_copy_in_abort_with_exception(pair, cnx, abort):
    pair.execute("copy pair from stdin")
    pair.putdata("1\tone\n")
    with pytest.raises(OSError, match="^bad data$"):
        pair.putdata(abort)
    assert pair.resulttype == EMPTY
    assert table_rows(cnx, "pair") == []


def test_copy_in_abort_with_exception_class(pair, cnx):
    pair.execute("copy pair from stdin")
    with pytest.raises(OSError, match="^<class 'KeyboardInterrupt'>$"):
        pair.putdata(KeyboardInterrupt)
    assert pair.resulttype == EMPTY
    assert table_rows(cnx, "pair") == []


def test_copy_in_bad_data_carries_server_reason(pair, cnx):
    pair.execute("copy pair from stdin")
    pair.putdata("not a number\tx\n")
    with pytest.raises(OSError, match="invalid input syntax for type integer"):
        pair.putdata(None)
    assert pair.resulttype == EMPTY
    assert table_rows(cnx, "pair") == []


@pytest.mark.parametrize("value", [1, 1.5, ["1\tx\n"], bytearray(b"1\tx\n"), object()])
def test_putdata_argument_type(pair, value):
    message = r"^Method putdata\(\) expects a buffer, None or an exception as argument$"
    with pytest.raises(TypeError, match=message):
        pair.putdata(value)
    pair.execute("copy pair from stdin")
    with pytest.raises(TypeError, match=message):
        pair.putdata(value)
    assert pair.putdata(None) == 0


@pytest.mark.parametrize("setup", [None, "select 1", "copy pair to stdout"])
def test_putdata_outside_copy_in(pair, setup):
    if setup:
        pair.execute(setup)
    for value in ("1\tx\n", b"", None, Exception("x")):
        with pytest.raises(OSError, match="^Connection is invalid or not in copy_in state$"):
            pair.putdata(value)


def test_copy_in_after_end(pair, cnx):
    pair.execute("copy pair from stdin")
    pair.putdata(None)
    with pytest.raises(OSError, match="^Connection is invalid or not in copy_in state$"):
        pair.putdata("1\tx\n")
    assert pair.execute("select count(*) from pair") is None
    assert pair.fetch() == [("0",)]
    assert cnx.transaction() == _pg.TRANS_IDLE


# ---- COPY out ----

@pytest.fixture
def three(pair, cnx):
    cnx.query("insert into pair values (1, 'one'), (2, 'twó'), (3, null)")
    return pair


def test_copy_out_bytes(three):
    assert three.execute("copy pair to stdout") == -1
    assert three.resulttype == DDL
    assert [three.getdata() for _ in range(3)] == [b"1\tone\n", "2\ttwó\n".encode(), b"3\t\\N\n"]
    assert three.getdata() == 3
    assert three.resulttype == EMPTY
    with pytest.raises(OSError, match="^Connection is invalid or not in copy_out state$"):
        three.getdata()


@pytest.mark.parametrize("decode, kind", [(1, str), (True, str), (0, bytes), (False, bytes)])
def test_copy_out_decode_flag(three, decode, kind):
    three.execute("copy pair to stdout")
    rows = [three.getdata(decode) for _ in range(3)]
    assert all(type(r) is kind for r in rows)
    assert three.getdata(decode) == 3


def test_copy_out_decodes_with_client_encoding(three, cnx):
    cnx.query("set client_encoding to 'LATIN1'")
    three.execute("copy (select word from pair where n = 2) to stdout")
    assert three.getdata(1) == "twó\n"
    assert three.getdata() == 1


def test_copy_out_of_query_then_next_statement(three, cnx):
    three.execute("copy (select n from pair where n < 3 order by n) to stdout (format csv)")
    assert three.getdata(1) == "1\n"
    assert three.getdata(1) == "2\n"
    assert three.getdata(1) == 2
    assert three.execute("select 5") is None
    assert three.fetch() == [("5",)]
    assert cnx.transaction() == _pg.TRANS_IDLE


@pytest.mark.parametrize("args, error", [(("x",), TypeError), ((1, 2), TypeError),
                                         ((2**40,), OverflowError)])
def test_getdata_argument_errors(three, args, error):
    three.execute("copy pair to stdout")
    with pytest.raises(error):
        three.getdata(*args)
    assert three.resulttype == DDL
    assert three.getdata() == b"1\tone\n"


@pytest.mark.parametrize("setup", [None, "select 1", "copy pair from stdin"])
def test_getdata_outside_copy_out(pair, setup):
    if setup:
        pair.execute(setup)
    with pytest.raises(OSError, match="^Connection is invalid or not in copy_out state$"):
        pair.getdata()


def test_copy_out_undecodable_row(three, cnx):
    cnx.query("set client_encoding to 'SQL_ASCII'")
    three.execute("copy (select 'é'::text) to stdout".encode())
    with pytest.raises(UnicodeDecodeError):
        three.getdata(1)
    assert three.getdata() == 1


# ---- misuse that must not crash ----

def test_codec_replacing_result_during_fetch(src, cnx):
    """A value whose making runs Python code that re-executes the Source."""

    class Sneaky:
        def __index__(self):
            src.execute("select 1")
            return 5

    src.execute("select g from generate_series(1, 9) g")
    # The argument is read first; the fetch then works on the new result.
    assert src.fetch(Sneaky()) == [("1",)]


def test_finaliser_replacing_result_during_fetch(src):
    """The collector runs a finaliser in the middle of fetch() that replaces
    the result being read: the fetch stops instead of reading freed memory."""

    class Trap:
        def __del__(self):
            src.execute("select 1")

    src.execute("select g::text, g::text from generate_series(1, 5000) g")
    fetch = src.fetch
    old = gc.get_threshold()
    gc.collect()
    trap = Trap()
    trap.me = trap  # a cycle: only the collector frees it
    del trap
    try:
        gc.set_threshold(50)
        if sys.version_info < (3, 12):
            with pytest.raises(RuntimeError, match="changed"):
                fetch(-1)
        else:
            # From 3.12 on the collector runs between bytecodes only, so the
            # finaliser waits until the fetch has returned.
            assert len(fetch(-1)) == 5000
    finally:
        gc.set_threshold(*old)
    assert src.fetch() == [("1",)]


class PythonCodec:
    """A client encoding whose codec is Python code: EUC_TW is one that Python
    does not know, so a search function supplies it. `hook`, when set, runs
    inside every decoding before the codec reads its input."""

    def __init__(self):
        self.hook = None

    def decode(self, data, errors="strict"):
        if self.hook:
            self.hook()
        return bytes(data).decode("latin-1"), len(data)

    def search(self, name):
        if name.replace("-", "_") != "euc_tw":
            return None
        return codecs.CodecInfo(lambda text, errors="strict": (text.encode("latin-1"), len(text)),
                                self.decode, name="euc_tw")


@pytest.fixture
def python_codec(cnx):
    codec = PythonCodec()
    search = codec.search  # unregister() wants the very object registered
    codecs.register(search)
    try:
        cnx.query("set client_encoding to 'EUC_TW'")
        yield codec
    finally:
        codecs.unregister(search)


@pytest.mark.parametrize("replace", ["execute", "close"])
def test_codec_replacing_result_during_fetch_of_its_value(src, python_codec, replace):
    """The codec decoding a value replaces (or drops) the result that value
    lies in: the codec still reads intact text, and the fetch stops."""
    src.execute("select repeat('v', 400) || g from generate_series(1, 3) g")

    def once():
        python_codec.hook = None
        if replace == "execute":
            src.execute(b"select 'new'")
        else:
            src.close()

    python_codec.hook = once
    with pytest.raises(RuntimeError, match="^Source result changed while it was being read$"):
        src.fetch(-1)
    if replace == "execute":
        assert src.fetch(-1) == [("new",)]
    else:
        with pytest.raises(_pg.OperationalError, match="^Object has been closed$"):
            src.fetch()


def test_fetch_while_another_thread_executes_and_closes(cnx, python_codec):
    """The codec releases the interpreter lock in the middle of every value;
    another thread meanwhile re-executes or closes the Source that the main
    thread is reading."""
    sql = "select repeat('v', 300) || g from generate_series(1, 40) g"
    current = [cnx.source()]
    stop = threading.Event()

    def hammer():
        n = 0
        while not stop.is_set():
            n += 1
            try:
                if n % 4:
                    current[0].execute(sql)
                else:
                    current[0].close()
            except _pg.Error:
                pass

    python_codec.hook = lambda: time.sleep(0.0002)
    thread = threading.Thread(target=hammer)
    thread.start()
    outcomes = {"rows": 0, "changed": 0}
    try:
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline:
            s = current[0]
            try:
                s.execute(sql)
                rows = s.fetch(-1)
            except RuntimeError as error:
                assert str(error) == "Source result changed while it was being read"
                outcomes["changed"] += 1
            except _pg.OperationalError:  # closed by the other thread
                current[0] = cnx.source()
            except _pg.DatabaseError:  # between the other thread's steps
                pass
            else:
                assert all(r[0].startswith("v" * 300) for r in rows)
                outcomes["rows"] += 1
    finally:
        stop.set()
        thread.join()
    assert outcomes["changed"] > 0


def test_collector_never_sees_half_built_rows(src, cnx):
    """A collection while fetch() decodes with a codec written in Python; a
    callback walks every object the collector tracks, as debugging and
    profiling tools do."""
    cnx.query("set client_encoding to 'WIN1252'")
    src.execute("select 'é' || g, 'ü', null from generate_series(1, 4) g")
    walked = []

    def walk(phase, info):
        if phase != "start":
            return
        for obj in gc.get_objects():
            if type(obj) in (list, tuple):
                list(obj)  # reads every slot
        walked.append(phase)

    old = gc.get_threshold()
    gc.callbacks.append(walk)
    try:
        gc.set_threshold(1)
        rows = src.fetch(-1)
    finally:
        gc.set_threshold(*old)
        gc.callbacks.remove(walk)
    assert walked
    assert rows == [(f"é{g}", "ü", None) for g in range(1, 5)]
    assert gc.is_tracked(rows)


def test_threads_share_a_connection(cnx):
    errors = []

    def work(s):
        try:
            for _ in range(50):
                s.execute("select g from generate_series(1, 50) g")
                assert len(s.fetch(-1)) == 50
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=work, args=(cnx.source(),)) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_waiting_copy_lets_other_threads_run(cnx):
    """getdata() waits for a row that only the main thread can release."""
    holder = _pg.connect()
    try:
        holder.query("select pg_advisory_lock(7301)")
        src = cnx.source()
        # Should the wait hold the interpreter lock, the server ends it.
        src.execute("set lock_timeout = '10s'")
        started = threading.Event()
        got = []

        def copy_out():
            # Long rows make the server send the first one at once; the last
            # row waits for the lock.
            src.execute("copy (select case when g < 3 then repeat('x', 20000) else"
                        " pg_advisory_lock(7301)::text end from generate_series(1, 3) g) to stdout")
            got.append(src.getdata())
            started.set()
            try:
                while not isinstance(got[-1], int):
                    got.append(src.getdata())
            except OSError as error:
                got.append(error)

        thread = threading.Thread(target=copy_out)
        thread.start()
        started.wait()
        time.sleep(0.2)  # let the thread enter its wait
        holder.query("select pg_advisory_unlock(7301)")
        thread.join()
        assert got == [b"x" * 20000 + b"\n"] * 2 + [b"\n", 3]
    finally:
        holder.close()



def outcome(call):
    """(exception class, message) of a call, or (None, its value)."""
    try:
        return None, call()
    except Exception as error:  # noqa: BLE001 - the class is what is compared
        return type(error), str(error)


def test_execute_on_lost_connection_fails_like_query(lost_cnx):
    src = lost_cnx.source()
    outcome(lambda: lost_cnx.query("select 1"))  # the first may word the loss differently
    expected = outcome(lambda: lost_cnx.query("select 'caf\u00e9'"))
    assert expected[0] is not None and not issubclass(expected[0], LookupError)
    assert outcome(lambda: src.execute("select 'caf\u00e9'")) == expected
    assert outcome(lambda: src.execute(b"select 1")) == expected


def test_putdata_str_on_lost_connection_acts_like_bytes(cnx, terminate_backend):
    cnx.query("set client_encoding to 'LATIN1'")
    cnx.query("create temporary table lost (t text)")
    pid = cnx.query("select pg_backend_pid()").getresult()[0][0]
    src = cnx.source()
    src.execute("copy lost from stdin")
    terminate_backend(cnx, pid)
    as_bytes = outcome(lambda: src.putdata(b"a\n"))
    assert outcome(lambda: src.putdata("caf\u00e9\n"))[0] is as_bytes[0]


@pytest.mark.parametrize("encoding, name", [
    ("LATIN1", "\u00e9"),
    ("WIN1252", "\u20ac\u00e9"),
    ("SQL_ASCII", b"\xc3\xa9"),  # undecodable: the bytes, as fetch() gives them
])
def test_names_and_fields_are_decoded_in_the_client_encoding(src, cnx, encoding, name):
    text = name.decode() if isinstance(name, bytes) else name
    cnx.query(f'create temporary table named ("{text}" text)')
    cnx.query("insert into named values ($1)", (text,))
    cnx.query(f"set client_encoding to '{encoding}'")
    src.execute(b"select * from named")
    assert src.listinfo() == ((0, name, 25, -1, -1),)
    assert src.fieldinfo(0)[1] == name
    assert src.field(0) == name
    if isinstance(name, str):
        assert src.fieldinfo(f'"{name}"')[0] == 0
        assert src.field(f'"{name}"') == name
    assert src.fetch(1) == [(name,)]


# ---- the end of a COPY: every result, and the connection's state ----

def copy_in(src, data):
    src.execute("copy late from stdin")
    src.putdata(data)
    return src.putdata(None)


def copy_out(src, statement="copy (insert into late values (1), (1) returning n) to stdout"):
    src.execute(statement)
    rows = []
    while not isinstance(row := src.getdata(), int):
        rows.append(row)
    return rows, row


@pytest.fixture
def late(src):
    """A table whose uniqueness is checked only at commit, after the COPY's
    own status has been sent."""
    src.execute("create temp table late (n int unique deferrable initially deferred)")
    return src


@pytest.mark.parametrize("run, outcome", [
    (lambda s: copy_in(s, "1\n2\n"), 2),
    (lambda s: copy_in(s, b""), 0),
    (lambda s: copy_out(s, "copy (select 1) to stdout"), ([b"1\n"], 1)),
], ids=["copy in", "copy in empty", "copy out"])
def test_connection_is_idle_right_after_a_copy(cnx, late, run, outcome):
    assert run(late) == outcome
    assert cnx.transaction() == _pg.TRANS_IDLE


@pytest.mark.parametrize("run", [lambda s: copy_in(s, "1\n1\n"), copy_out], ids=["copy in", "copy out"])
def test_error_after_the_copy_status_is_reported(cnx, late, run):
    with pytest.raises(OSError, match="duplicate key value"):
        run(late)
    assert late.resulttype == EMPTY
    assert cnx.transaction() == _pg.TRANS_IDLE
    assert table_rows(cnx, "late") == []


def test_copy_in_a_transaction_leaves_the_state_the_server_reports(cnx, late):
    cnx.query("begin")
    assert copy_in(late, "1\n1\n") == 2  # checked at commit
    assert cnx.transaction() == _pg.TRANS_INTRANS
    with pytest.raises(OSError, match="invalid input syntax"):
        copy_in(late, "x\n")
    assert cnx.transaction() == _pg.TRANS_INERROR
    cnx.query("rollback")
