"""Columnar results and bulk ingest through Apache Arrow.

The core builds Arrow columns straight from a statement's libpq result (in
text, or in binary from a binary cursor: the same columns either way) and
formats Arrow batches into binary COPY; this module only chooses, once per
statement, what each column becomes (resolving domains, enums and array
elements through the catalog), cuts the result into batches and runs the
statements of an ingest. pyarrow, pandas and polars are imported only by the
methods that return their objects.
"""

from __future__ import annotations

import importlib
import weakref
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any, Optional

import _pg
from _pg import InterfaceError, NotSupportedError, ProgrammingError

from .sql import quote_ident

if TYPE_CHECKING:
    from .connection import Connection
    from .cursor import Cursor

# Rows per batch of a named cursor's stream when the caller names no size.
STREAM_BATCH = 65536
# Bytes of binary COPY built per call into the core during an ingest.
INGEST_CHUNK = 1 << 20

_COPY_HEADER = b"PGCOPY\n\xff\r\n\x00" + bytes(8)
_COPY_TRAILER = b"\xff\xff"

_MODES = ("create", "append", "replace", "create_append")

# Scalar types by OID: (kind, name). Every type not listed is read as text.
_KINDS: dict[int, tuple[str, str]] = {
    16: ("bool", "boolean"),
    17: ("binary", "bytea"),
    20: ("int64", "bigint"),
    21: ("int16", "smallint"),
    23: ("int32", "integer"),
    26: ("uint32", "oid"),
    700: ("float32", "real"),
    701: ("float64", "double precision"),
    1082: ("date", "date"),
    1083: ("time", "time"),
    1114: ("timestamp", "timestamp"),
    1184: ("timestamptz", "timestamptz"),
    1186: ("interval", "interval"),
    1700: ("decimal", "numeric"),
    2950: ("uuid", "uuid"),
}
_TEXT_NAMES = {18: "char", 19: "name", 25: "text", 114: "json", 1042: "bpchar", 1043: "varchar", 3802: "jsonb"}
# Built-in array types by OID: their element type.
_ARRAYS = {
    1000: 16, 1001: 17, 1016: 20, 1005: 21, 1007: 23, 1028: 26, 1021: 700, 1022: 701, 1182: 1082,
    1183: 1083, 1115: 1114, 1185: 1184, 1187: 1186, 1231: 1700, 2951: 2950, 1002: 18, 1003: 19,
    1009: 25, 199: 114, 1014: 1042, 1015: 1043, 3807: 3802,
}
_BOX = 603  # the one built-in type whose array delimiter is ';'

# What the catalog says of a type: (base OID, base typmod, element OID or 0, name, delimiter).
_TypeInfo = tuple[int, int, int, str, str]
_catalog: "weakref.WeakKeyDictionary[Connection, dict[int, _TypeInfo]]" = weakref.WeakKeyDictionary()

_RESOLVE = (
    "SELECT coalesce(json_agg(json_build_array(t.oid::int8, t.typtype, t.typbasetype::int8, t.typtypmod,"
    " t.typelem::int8, t.typcategory, format_type(t.oid, NULL), t.typdelim)), '[]')"
    " FROM pg_type t WHERE t.oid = ANY($1::oid[])"
)


def _need(module: str, extra: str) -> Any:
    try:
        return importlib.import_module(module)
    except ImportError as e:
        raise ImportError(f"{module} is needed for this method: pip install 'kestrune[{extra}]'") from e


def _lookup(conn: "Connection", oids: set[int]) -> dict[int, _TypeInfo]:
    """Catalog entries for types that are not built in, followed through domains and
    array elements; cached per connection."""
    known = _catalog.setdefault(conn, {})
    todo = {o for o in oids if o not in known}
    while todo:
        rows = conn._internal_query(_RESOLVE, [sorted(todo)]) or []
        if isinstance(rows, str):
            import json

            rows = json.loads(rows)
        found: set[int] = set()
        more: set[int] = set()
        for oid, typtype, base, typmod, elem, category, name, delim in rows:
            found.add(oid)
            if typtype == "d":
                known[oid] = (base, typmod, 0, name, delim)
                more.add(base)
            elif typtype == "e":
                known[oid] = (25, -1, 0, name, delim)
            elif category == "A" and elem:
                known[oid] = (oid, -1, elem, name, delim)
                more.add(elem)
            else:
                known[oid] = (oid, -1, 0, name, delim)
        for oid in todo - found:  # dropped meanwhile: read as text
            known[oid] = (25, -1, 0, f"oid {oid}", ",")
        todo = {o for o in more if o not in known and o not in _KINDS and o not in _TEXT_NAMES and o not in _ARRAYS}
    return known


def _base(conn: "Connection", oid: int, typmod: int) -> tuple[int, int, bool, str, str, int]:
    """(scalar OID, typmod, is_array, type name, delimiter, element OID) of a column's
    type: domains by their base, enums as text, arrays by their element. The element
    OID is the one a binary array value names (a domain's or an enum's own), 0 for a
    scalar."""
    is_array = False
    name = ""
    delim = ","
    element = 0
    for _ in range(10):  # domains over domains, arrays of domains
        if oid in _KINDS or oid in _TEXT_NAMES:
            break
        if oid in _ARRAYS:
            is_array = True
            oid = element = _ARRAYS[oid]
            continue
        info = _lookup(conn, {oid}).get(oid)
        if info is None:
            break
        base, base_mod, elem, tname, tdelim = info
        name = name or tname
        if elem:
            is_array = True
            delim = tdelim
            oid = element = elem
            continue
        if base == oid:
            break
        oid = base
        if base_mod >= 0:
            typmod = base_mod
    if oid == _BOX:
        delim = ";"
    if not name:
        name = _KINDS[oid][1] if oid in _KINDS else _TEXT_NAMES.get(oid, f"oid {oid}")
        if is_array:
            name += "[]"
    return oid, typmod, is_array, name, delim, element


def _plan(conn: "Connection", res: Any) -> list[tuple[str, str, str, int, int, bool, str, int, int]]:
    """The column plan of a result for the core's arrow_reader(). A column that comes
    in binary is read by its scalar and element OIDs; the core refuses one whose type
    it has no binary reading for (raza asks for binary results only for types with a
    binary loader, and the core reads every one of those)."""
    desc = res.description() or []
    mods = _pg.arrow_typmods(res)
    plan = []
    for (name, oid, *_), typmod in zip(desc, mods):
        if not isinstance(name, str):
            name = name.decode("utf-8", "replace")
        base, typmod, is_array, tname, delim, element = _base(conn, oid, typmod)
        kind = _KINDS.get(base, ("text", ""))[0]
        precision = scale = 0
        if kind == "decimal":
            # numeric(p,s) with 0 <= s <= p <= 38 is exact in decimal128; any other
            # numeric keeps every digit as text.
            if typmod >= 4:
                precision, scale = ((typmod - 4) >> 16) & 0xFFFF, (((typmod - 4) & 0x7FF) ^ 1024) - 1024
            if not (1 <= precision <= 38 and 0 <= scale <= precision):
                kind, precision, scale = "text", 0, 0
        plan.append((name, tname, kind, precision, scale, is_array, delim, base, element))
    return plan


def _client_slices(res: Any, start: int, stop: int, size: Optional[int]) -> Iterator[tuple[Any, int, int]]:
    pos = start
    while pos < stop:
        end = stop if size is None else min(stop, pos + size)
        yield res, pos, end
        pos = end


def _server_slices(cur: Any, size: int) -> Iterator[tuple[Any, int, int]]:
    """The rest of a named cursor's batch, then FETCH FORWARD `size` at a time; the
    cursor's position follows what has been handed out."""
    conn = cur._conn
    query = cur._query
    res, bpos, n = cur._res, cur._bpos, cur._ntuples
    cur._bpos = n
    cur._pos += n - bpos
    cur._rowcount += n - bpos
    yield from _client_slices(res, bpos, n, size)
    while True:
        with conn._lock:
            if cur._closed or cur._query is not query or not cur._declared:
                raise InterfaceError("the cursor was closed or executed again while its Arrow stream was read")
            if cur._done:
                return
            conn._check_open()
            cur._refill(size)
            res, n = cur._res, cur._ntuples
            cur._bpos = n
            cur._pos += n
            cur._rowcount += n
        yield from _client_slices(res, 0, n, size)


def fetch_arrow(cur: "Cursor", rows_per_batch: Optional[int] = None) -> Any:
    """The remaining rows as an object of the Arrow PyCapsule stream interface."""
    from ._cursor_base import _count
    from .cursor import ServerCursor

    size = None if rows_per_batch is None else _count(rows_per_batch, "rows_per_batch")
    if size is not None and size <= 0:
        raise ProgrammingError("rows_per_batch must be positive")
    res = cur._result()
    conn = cur._conn
    with conn._lock:
        conn._check_open()
        plan = _plan(conn, res)
    if isinstance(cur, ServerCursor):
        slices: Iterator[tuple[Any, int, int]] = _server_slices(cur, size or max(cur.itersize, STREAM_BATCH))
    else:
        start, stop = cur._pos, cur._ntuples
        cur._pos = stop  # the rows are taken now, as by fetchall()
        slices = _client_slices(res, start, stop, size)
    return _pg.arrow_reader(slices, plan)


def _reraise(reader: Any, e: BaseException) -> BaseException:
    """The core's own exception when the stream ended with one (pyarrow wraps it)."""
    raised = reader.raised()
    return raised if isinstance(raised, BaseException) else e


def fetch_arrow_table(cur: "Cursor") -> Any:
    pa = _need("pyarrow", "arrow")
    reader = fetch_arrow(cur)
    try:
        return pa.RecordBatchReader.from_stream(reader).read_all()
    except Exception as e:
        err = _reraise(reader, e)
        if err is e:
            raise
        raise err from None


def fetch_record_batch(cur: "Cursor", rows_per_batch: int = STREAM_BATCH) -> Any:
    pa = _need("pyarrow", "arrow")
    return pa.RecordBatchReader.from_stream(fetch_arrow(cur, rows_per_batch))


def _pandas_type(pd: Any, pa: Any) -> Any:
    """Decimal columns as pandas' Arrow-backed decimal: exact, without a Decimal
    object per value; pyarrow's default for every other type."""

    def mapper(t: Any) -> Any:
        return pd.ArrowDtype(t) if pa.types.is_decimal(t) else None

    return mapper


def fetch_df(cur: "Cursor") -> Any:
    pd = _need("pandas", "pandas")
    pa = _need("pyarrow", "pandas")
    # The table is ours alone: its columns are freed as they are converted
    # (self_destruct), and each stays a block of its own rather than being
    # copied into one block per dtype (split_blocks).
    table = fetch_arrow_table(cur)
    return table.to_pandas(types_mapper=_pandas_type(pd, pa), split_blocks=True, self_destruct=True)


def fetch_polars(cur: "Cursor") -> Any:
    pl = _need("polars", "polars")
    reader = fetch_arrow(cur)
    try:
        return pl.DataFrame(reader)
    except Exception as e:
        err = _reraise(reader, e)
        if err is e:
            raise
        raise err from None


# ------------------------------------------------------------------ ingest


def _capsules(data: Any) -> Any:
    stream: Any = getattr(data, "__arrow_c_stream__", None)
    if callable(stream):
        return stream()
    array: Any = getattr(data, "__arrow_c_array__", None)
    if callable(array):
        pair: Any = array()
        return tuple(pair)
    raise TypeError(f"ingest() expects Arrow data (__arrow_c_stream__ or __arrow_c_array__), not {type(data).__name__}")


def _table_types(cur: "Cursor", target: str) -> Optional[dict[str, tuple[int, bool, str]]]:
    """The table's columns: name -> (scalar type OID, is_array, type name); None when
    there is no such table."""
    cur.execute("SELECT to_regclass(%s)::oid", [target])
    row = cur.fetchone()
    if row is None or row[0] is None:
        return None
    cur.execute(
        "SELECT attname, atttypid, format_type(atttypid, atttypmod) FROM pg_attribute"
        " WHERE attrelid = %s AND attnum > 0 AND NOT attisdropped ORDER BY attnum",
        [row[0]],
    )
    conn = cur._conn
    out = {}
    for name, oid, tname in cur.fetchall():
        base, _, is_array, _, _, _ = _base(conn, oid, -1)
        out[name] = (base, is_array, tname)
    return out


def ingest(
    cur: "Cursor",
    table_name: str,
    data: Any,
    mode: str = "create",
    db_schema_name: Optional[str] = None,
    temporary: bool = False,
) -> int:
    """Stores Arrow data in a table through binary COPY; the number of rows stored."""
    if mode not in _MODES:
        raise ProgrammingError(f"mode must be one of {', '.join(_MODES)}, not {mode!r}")
    if not isinstance(table_name, str) or not table_name:
        raise ProgrammingError("table_name must be a non-empty str")
    if db_schema_name is not None and not isinstance(db_schema_name, str):
        raise ProgrammingError("db_schema_name must be a str or None")
    if temporary and db_schema_name is not None:
        raise ProgrammingError("a temporary table cannot be given a schema")
    conn = cur._check()
    writer = _pg.arrow_writer(_capsules(data))
    columns = writer.columns()
    names = [c[0] for c in columns]
    if not names:
        raise ProgrammingError("the data has no columns")
    if len(set(names)) != len(names):
        raise ProgrammingError("the data has two columns of one name")
    target = quote_ident(table_name)
    if db_schema_name is not None:
        target = f"{quote_ident(db_schema_name)}.{target}"
    collist = ", ".join(quote_ident(n) for n in names)
    ddl = ", ".join(f"{quote_ident(n)} {sql}" for n, sql, _, _ in columns)
    create = f"CREATE {'TEMPORARY ' if temporary else ''}TABLE"
    with conn._lock:
        conn._prepare(True)  # outside autocommit, the block below is a savepoint of the open transaction
        with conn.transaction():
            if mode == "replace":
                cur.execute(f"DROP TABLE IF EXISTS {target}")
            existing = None if mode in ("create", "replace") else _table_types(cur, target)
            if existing is None:
                if mode == "append":
                    raise ProgrammingError(f"table {target} does not exist (mode 'append')")
                cur.execute(f"{create} {target} ({ddl})")
                writer.target([(oid, ndims > 0, sql) for _, sql, oid, ndims in columns])
            else:
                types = []
                for name, sql, _, _ in columns:
                    if name not in existing:
                        raise ProgrammingError(f"column '{name}' of the data is not a column of table {target}")
                    types.append(existing[name])
                writer.target(types)
            with cur.copy(f"COPY {target} ({collist}) FROM STDIN (FORMAT binary)") as copy:
                copy.write(_COPY_HEADER)
                while (chunk := writer.chunk(INGEST_CHUNK)) is not None:
                    copy.write(chunk)
                copy.write(_COPY_TRAILER)
    cur._reset()
    return int(writer.rows)


class ArrowMethods:
    """The Arrow methods of every raza cursor (the names of ADBC's DB-API extensions)."""

    def fetch_arrow(self, rows_per_batch: Optional[int] = None) -> Any:
        """The remaining rows as an Arrow C stream (`__arrow_c_stream__`), read once;
        pyarrow.table(), polars.DataFrame(), DuckDB and nanoarrow accept it."""
        return fetch_arrow(self, rows_per_batch)  # type: ignore[arg-type]

    def fetch_arrow_table(self) -> Any:
        """The remaining rows as a pyarrow.Table (needs kestrune[arrow])."""
        return fetch_arrow_table(self)  # type: ignore[arg-type]

    def fetch_record_batch(self, rows_per_batch: int = STREAM_BATCH) -> Any:
        """The remaining rows as a pyarrow.RecordBatchReader of `rows_per_batch` rows a
        batch; a named cursor fetches each batch from the server as it is read."""
        return fetch_record_batch(self, rows_per_batch)  # type: ignore[arg-type]

    def fetch_df(self) -> Any:
        """The remaining rows as a pandas.DataFrame (needs kestrune[pandas])."""
        return fetch_df(self)  # type: ignore[arg-type]

    def fetch_polars(self) -> Any:
        """The remaining rows as a polars.DataFrame (needs kestrune[polars])."""
        return fetch_polars(self)  # type: ignore[arg-type]

    def ingest(
        self,
        table_name: str,
        data: Any,
        mode: str = "create",
        db_schema_name: Optional[str] = None,
        temporary: bool = False,
    ) -> int:
        """Stores Arrow data (a pyarrow Table or RecordBatch, a polars DataFrame, any
        `__arrow_c_stream__` or `__arrow_c_array__`) in a table through binary COPY, all
        or nothing; returns the number of rows. Modes: create, append, replace,
        create_append."""
        return ingest(self, table_name, data, mode, db_schema_name, temporary)  # type: ignore[arg-type]


__all__ = ["ArrowMethods", "NotSupportedError"]
