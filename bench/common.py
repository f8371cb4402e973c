"""Data, statements and checksums shared by the coordinator and every worker.

Everything here is deterministic, so that every contender reads and writes
exactly the same values and the checksums can be compared across them.
"""

import zlib

# Row counts of the full run; --quick divides them by QUICK_DIVISOR.
SIZES = {"fetch": 200_000, "arrays": 50_000, "load": 200_000, "roundtrip": 20_000,
         "mix": 200_000}
QUICK_DIVISOR = 10

FETCH_TABLE = "bench_fetch"
ARRAY_TABLE = "bench_arrays"
LOAD_TABLE = "bench_load_{}"  # one table per contender


def load_table(who):
    return LOAD_TABLE.format(who.replace(" ", "_"))

FETCH_COLUMNS = "i4, i8, f8, num, txt, flag, bin"
FETCH_SQL = f"select {FETCH_COLUMNS} from {FETCH_TABLE} order by i4"
ARRAY_SQL = f"select ints, words from {ARRAY_TABLE} order by id"
# The common column types at their usual sizes: numeric(12, 2), text of 10 to
# 40 characters, bytea of 16 bytes; read whole and in its first half.
MIX_TABLE = "bench_mix"
MIX_SQL = f"select {FETCH_COLUMNS} from {MIX_TABLE} order by i4"
MIX_HALF_SQL = f"select {FETCH_COLUMNS} from {MIX_TABLE} where i4 <= {{}} order by i4"
# The one-row select of the round-trip test, with its parameter written in
# each driver's own placeholder style.
ROUNDTRIP_SQL = "select i4, txt from " + FETCH_TABLE + " where i4 = {}"


def fetch_table_statements(n, table=FETCH_TABLE):
    """The statements that create the fetch table (or one of its shape) with `n` rows."""
    return [
        f"drop table if exists {table}",
        f"""create table {table} (
              i4 int4 primary key, i8 int8, f8 float8, num numeric(14, 3),
              txt text, flag bool, bin bytea)""",
        # Text of 10 to 40 characters, bytea of 16 to 32 bytes, numeric of
        # varying scale and sign: every value differs, so no cache helps.
        f"""insert into {table}
            select g, g::int8 * 1000003, g / 7.0::float8, ((g * 37) % 100000 - 50000) / 1000.0,
                   substr(md5(g::text) || md5((g + 1)::text), 1, 10 + g % 31),
                   g % 3 = 0,
                   decode(substr(md5(g::text) || md5((g * 7)::text), 1, 32 + 2 * (g % 17)), 'hex')
            from generate_series(1, {n}) g""",
    ]


def setup_statements(sizes):
    """The statements that create the tables read by fetch, arrays and round trips."""
    n_fetch, n_arrays = sizes["fetch"], sizes["arrays"]
    return fetch_table_statements(n_fetch) + [
        f"drop table if exists {ARRAY_TABLE}",
        f"create table {ARRAY_TABLE} (id int4 primary key, ints int4[], words text[])",
        f"""insert into {ARRAY_TABLE}
            select g,
                   array(select g * 10 + k - 5000 from generate_series(0, 9) k),
                   array(select substr(md5((g * 5 + k)::text), 1, 4 + k * 2)
                                || case when k = 4 and g % 10 = 0 then ' "q", \\' else '' end
                         from generate_series(0, 4) k)
            from generate_series(1, {n_arrays}) g""",
        f"drop table if exists {MIX_TABLE}",
        f"""create table {MIX_TABLE} (
              i4 int4 primary key, i8 int8, f8 float8, num numeric(12, 2),
              txt text, flag bool, bin bytea)""",
        f"""insert into {MIX_TABLE}
            select g, g::int8 * 1000003, g / 7.0::float8, ((g * 37) % 1000000 - 500000) / 100.0,
                   substr(md5(g::text) || md5((g + 1)::text), 1, 10 + g % 31),
                   g % 3 = 0, decode(md5(g::text), 'hex')
            from generate_series(1, {sizes["mix"]}) g""",
        f"analyze {FETCH_TABLE}",
        f"analyze {ARRAY_TABLE}",
        f"analyze {MIX_TABLE}",
    ]


def load_table_statements(table):
    return [
        f"drop table if exists {table}",
        f"create unlogged table {table} (id int8, name text, score float8, note text)",
    ]


def load_rows(n):
    """The rows of the bulk load: int, text, float and text-or-None."""
    rows = []
    for i in range(n):
        name = f"name {i} {'x' * (i % 23)}"
        if i % 97 == 0:
            name += "\twith tab \\ and backslash"
        score = i * 0.37 - 1000.0
        note = None if i % 3 == 0 else f"note-{i % 1000}"
        rows.append((i, name, score, note))
    return rows


def copy_escape(s):
    return s.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")


def copy_text(rows):
    """The rows in COPY text format, as a Python program would build them."""
    out = []
    for i, name, score, note in rows:
        out.append("%d\t%s\t%r\t%s\n" % (i, copy_escape(name), score,
                                          "\\N" if note is None else copy_escape(note)))
    return "".join(out)


# The checksum query every contender runs on its own table after loading it.
LOAD_CHECK_SQL = ("select count(*), sum(id), sum(length(name)), round(sum(score)::numeric, 3),"
                  " count(note), sum(length(note)) from {}")


def normalise_check(row):
    """The load check row as plain texts, whatever types the driver returned."""
    import decimal
    return [format(v, "f") if isinstance(v, decimal.Decimal) else str(v) for v in row]


def fetch_checksum(rows, i8_index=1, txt_index=4, num_index=3):
    """Row count, sum of the int8 column, sum of the numeric column and crc32 of the text column."""
    total = 0
    num = 0
    crc = 0
    for r in rows:
        total += r[i8_index]
        num += r[num_index]
        crc = zlib.crc32(r[txt_index].encode(), crc)
    return [len(rows), total, str(num), crc]


def array_checksum(rows):
    """Row count, sum of every int4[] element and crc32 of every text[] element."""
    total = 0
    crc = 0
    for ints, words in rows:
        total += sum(ints)
        for w in words:
            crc = zlib.crc32(w.encode(), crc)
    return [len(rows), total, crc]


def roundtrip_checksum(values):
    """values: the (i4, txt) pairs the round trips returned."""
    crc = 0
    total = 0
    for i, t in values:
        total += i
        crc = zlib.crc32(t.encode(), crc)
    return [len(values), total, crc]


# Parsing inputs: one array literal of about 1 MB and an hstore text of
# 10,000 pairs, with their JSON equivalents.

def _word(i):
    w = "w%x" % (i * 2654435761 % 4294967296)
    if i % 50 == 0:
        w += ' with "quotes", and \\ backslash'
    return w


def parse_array_data(size=1_000_000):
    """A two-dimensional list of strs whose array literal is about size bytes."""
    rows = []
    length = 0
    i = 0
    while length < size:
        row = [_word(i + k) for k in range(20)]
        i += 20
        rows.append(row)
        length += sum(len(w) + 1 for w in row) + 2
    return rows


def array_quote(s):
    if s == "" or any(c in s for c in '{},"\\ ') or s.upper() == "NULL":
        return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'
    return s


def array_literal(rows):
    return "{" + ",".join("{" + ",".join(array_quote(w) for w in row) + "}" for row in rows) + "}"


def parse_hstore_data(pairs=10_000):
    return {f"key{i}": (None if i % 100 == 7 else _word(i)) for i in range(pairs)}


def hstore_quote(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def hstore_literal(d):
    return ", ".join(f"{hstore_quote(k)}=>{'NULL' if v is None else hstore_quote(v)}"
                     for k, v in d.items())


def parse_checksum(obj):
    return [zlib.crc32(repr(obj).encode())]
