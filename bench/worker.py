"""One benchmark contender in its own process: `python worker.py DRIVER`.

The coordinator (run.py) sends one JSON command a line on standard input and
reads one JSON answer a line from standard output. Only the operation itself
is timed; data preparation, garbage collection and the checksums run outside
the clock. Drivers: pg (our module; it also runs the standard library's
json.loads for the parsing tests), raza (our DB-API package), psycopg2, psycopg (psycopg 3), asyncpg.
"""

import decimal
import gc
import json
import marshal
import sys
import time
import traceback

import common

clock = time.perf_counter


class Worker:
    name = "?"

    def __init__(self):
        self.cache = {}

    def cached(self, key, make):
        if key not in self.cache:
            self.cache[key] = make()
        return self.cache[key]

    def info(self):
        return {}


class PgWorker(Worker):
    name = "pg"

    def __init__(self):
        super().__init__()
        import _pg
        self.pg = _pg
        _pg.set_decimal(decimal.Decimal)
        self.cnx = _pg.connect()

    def info(self):
        return {"version": self.pg.version}

    def fetch(self, sql, variant):
        t0 = clock()
        q = self.cnx.query(sql)
        t1 = clock()
        rows = q.getresult() if variant == "getresult" else q.dictresult()
        t2 = clock()
        if variant == "dictresult":
            rows = [tuple(d.values()) for d in rows]
        return t1 - t0, t2 - t1, rows

    def load(self, table, rows, variant=None):
        t0 = clock()
        if variant == "source":
            # COPY text built in Python and streamed through a Source.
            data = common.copy_text(rows).encode()
            src = self.cnx.source()
            src.execute(f"copy {table} from stdin")
            putdata = src.putdata
            for off in range(0, len(data), 65536):
                putdata(data[off:off + 65536])
            putdata(None)
        else:
            self.cnx.inserttable(table, rows)
        return clock() - t0

    def check(self, sql):
        return self.cnx.query(sql).getresult()[0]

    def execute(self, sql):
        self.cnx.query(sql)

    def roundtrip(self, n, variant=None):
        query = self.cnx.query
        sql = common.ROUNDTRIP_SQL.format("$1")
        out = []
        append = out.append
        t0 = clock()
        for i in range(1, n + 1):
            append(query(sql, (i,)).getresult()[0])
        return clock() - t0, out

    def parse(self, kind, text, variant=None):
        if variant == "json":  # the standard library, in this same process
            f = json.loads
        else:
            f = self.pg.cast_array if kind == "array" else self.pg.cast_hstore
        # A parse takes milliseconds: the best of a few calls keeps out the
        # scheduler's noise, which only ever adds time.
        best = None
        for _ in range(PARSE_CALLS):
            t0 = clock()
            obj = f(text)
            t = clock() - t0
            best = t if best is None else min(best, t)
        return best, obj


PARSE_CALLS = 5


class DbapiWorker(Worker):
    """The fetch of the two DB-API drivers: execute, then fetchall()."""

    def fetch(self, sql, variant):
        cur = self.cnx.cursor()
        t0 = clock()
        cur.execute(sql)
        t1 = clock()
        rows = cur.fetchall()
        t2 = clock()
        cur.close()
        return t1 - t0, t2 - t1, rows

    def roundtrip(self, n, variant=None):
        cur = self.cnx.cursor()
        sql = common.ROUNDTRIP_SQL.format("%s")
        out = []
        append = out.append
        t0 = clock()
        for i in range(1, n + 1):
            cur.execute(sql, (i,))
            append(cur.fetchone())
        t = clock() - t0
        cur.close()
        return t, out


class CopyRowsWorker(DbapiWorker):
    """The drivers with psycopg 3's shape: conn.execute(), and cursor.copy() taking
    rows through write_row()."""

    def load(self, table, rows, variant=None):
        t0 = clock()
        with self.cnx.cursor() as cur:
            with cur.copy(f"copy {table} from stdin") as copy:
                self.write(copy, rows, variant)
        return clock() - t0

    def write(self, copy, rows, variant):
        write_row = copy.write_row
        for r in rows:
            write_row(r)

    def check(self, sql):
        return self.cnx.execute(sql).fetchone()

    def execute(self, sql):
        self.cnx.execute(sql)


class Psycopg2Worker(DbapiWorker):
    name = "psycopg2"

    def __init__(self):
        super().__init__()
        import psycopg2
        self.mod = psycopg2
        self.cnx = psycopg2.connect("")
        self.cnx.autocommit = True

    def info(self):
        return {"version": self.mod.__version__.split()[0]}

    def load(self, table, rows, variant=None):
        import io
        t0 = clock()
        buf = io.StringIO(common.copy_text(rows))
        cur = self.cnx.cursor()
        cur.copy_expert(f"copy {table} from stdin", buf)
        cur.close()
        return clock() - t0

    def check(self, sql):
        cur = self.cnx.cursor()
        cur.execute(sql)
        return cur.fetchone()

    def execute(self, sql):
        cur = self.cnx.cursor()
        cur.execute(sql)
        cur.close()


class PsycopgWorker(CopyRowsWorker):
    name = "psycopg"

    def __init__(self):
        super().__init__()
        import psycopg
        self.mod = psycopg
        self.cnx = psycopg.connect("", autocommit=True)

    def info(self):
        return {"version": self.mod.__version__, "impl": self.mod.pq.__impl__}

    def roundtrip(self, n, variant=None):
        cur = self.cnx.cursor()
        sql = common.ROUNDTRIP_SQL.format("%s")
        out = []
        append = out.append
        # psycopg prepares a statement once it has run a few times; "noprep"
        # turns that off to compare plain parameterised round trips.
        prepare = False if variant == "noprep" else None
        t0 = clock()
        for i in range(1, n + 1):
            cur.execute(sql, (i,), prepare=prepare)
            append(cur.fetchone())
        t = clock() - t0
        cur.close()
        return t, out


class AsyncpgWorker(Worker):
    name = "asyncpg"

    def __init__(self):
        super().__init__()
        import asyncio
        import asyncpg
        self.mod = asyncpg
        self.loop = asyncio.new_event_loop()
        self.cnx = self.run(asyncpg.connect())

    def run(self, coro):
        return self.loop.run_until_complete(coro)

    def info(self):
        return {"version": self.mod.__version__}

    def fetch(self, sql, variant):
        async def go():
            t0 = clock()
            rows = await self.cnx.fetch(sql)
            return clock() - t0, rows
        t, rows = self.run(go())
        # fetch() executes and converts in one call: no split to report.
        return None, t, rows

    def load(self, table, rows, variant=None):
        async def go():
            t0 = clock()
            await self.cnx.copy_records_to_table(table, records=rows)
            return clock() - t0
        return self.run(go())

    def check(self, sql):
        return self.run(self.cnx.fetchrow(sql))

    def execute(self, sql):
        self.run(self.cnx.execute(sql))

    def roundtrip(self, n, variant=None):
        sql = common.ROUNDTRIP_SQL.format("$1")

        async def go():
            fetchrow = self.cnx.fetchrow
            out = []
            append = out.append
            t0 = clock()
            for i in range(1, n + 1):
                append(await fetchrow(sql, i))
            return clock() - t0, out
        return self.run(go())


class RazaWorker(CopyRowsWorker):
    """Our DB-API package over the typed adaptation of the core."""
    name = "raza"

    def __init__(self):
        super().__init__()
        import raza
        self.mod = raza
        self.cnx = raza.connect(autocommit=True)

    def info(self):
        import _pg
        return {"version": _pg.version}

    def write(self, copy, rows, variant):
        if variant == "rows":
            copy.write_rows(rows)
        else:
            super().write(copy, rows, variant)


WORKERS = {w.name: w for w in (PgWorker, RazaWorker, Psycopg2Worker, PsycopgWorker, AsyncpgWorker)}


def sample(rows):
    """The first and last rows in a driver-independent form, for comparison."""
    def norm(v):
        if isinstance(v, memoryview):
            return bytes(v)
        return v
    if not rows:
        return ""
    return repr([tuple(norm(v) for v in rows[0]), tuple(norm(v) for v in rows[-1])])


def types_of(rows):
    return [type(v).__name__ for v in rows[0]] if rows else []


def object_cost(w, sql):
    """Time to make the result's Python objects from ready values, parsing nothing.

    The rows are marshalled and timed while they are loaded back (a tight C
    loop that makes the same ints, floats, strs, bytes, bools, tuples and
    lists), plus the Decimal constructor calls that every driver must make.
    """
    _, _, rows = w.fetch(sql, "getresult")
    decimals = []

    def norm(v):
        if isinstance(v, decimal.Decimal):
            decimals.append(str(v))
            return None
        if isinstance(v, memoryview):
            return bytes(v)
        if isinstance(v, list):
            return [norm(x) for x in v]
        return v
    rows = [tuple(norm(v) for v in r) for r in rows]
    blob = marshal.dumps(rows)
    del rows
    gc.collect()
    make = decimal.Decimal
    t0 = clock()
    rows = marshal.loads(blob)
    nums = [make(s) for s in decimals]
    t = clock() - t0
    del rows, nums
    return {"total": t}


def handle(w, cmd):
    op = cmd["op"]
    if op == "info":
        return w.info()
    if op == "execute":
        for sql in cmd["sql"]:
            w.execute(sql)
        return {}
    gc.collect()
    if op in ("fetch", "arrays"):
        t_exec, t_conv, rows = w.fetch(cmd["sql"], cmd.get("variant"))
        rows = [tuple(r) for r in rows]
        check = common.fetch_checksum(rows) if op == "fetch" else common.array_checksum(rows)
        out = {"exec": t_exec, "conv": t_conv, "check": check,
               "sample": sample(rows), "types": types_of(rows)}
        out["total"] = t_conv + (t_exec or 0.0)
        return out
    if op == "objcost":
        return object_cost(w, cmd["sql"])
    if op == "load":
        rows = w.cached(("load", cmd["n"]), lambda: common.load_rows(cmd["n"]))
        w.execute(f"truncate {cmd['table']}")
        gc.collect()
        t = w.load(cmd["table"], rows, cmd.get("variant"))
        check = w.check(common.LOAD_CHECK_SQL.format(cmd["table"]))
        return {"total": t, "check": common.normalise_check(check)}
    if op == "roundtrip":
        t, out = w.roundtrip(cmd["n"], cmd.get("variant"))
        return {"total": t, "check": common.roundtrip_checksum([tuple(r) for r in out])}
    if op == "parse":
        kind, variant = cmd["kind"], cmd.get("variant")
        data = common.parse_array_data if kind == "array" else common.parse_hstore_data
        if variant == "json":
            make = lambda: json.dumps(data())  # noqa: E731
        else:
            make = lambda: (common.array_literal if kind == "array" else common.hstore_literal)(data())  # noqa: E731
        text = w.cached(("parse", kind, variant), make)
        t, obj = w.parse(kind, text, variant)
        return {"total": t, "check": common.parse_checksum(obj), "size": len(text)}
    raise ValueError(f"unknown operation {op}")


def main():
    name = sys.argv[1]
    out = sys.stdout
    sys.stdout = sys.stderr  # nothing but answers goes to the coordinator
    try:
        w = WORKERS[name]()
        answer = {"ready": True, **w.info()}
    except Exception as e:  # a missing or broken driver: the coordinator skips it
        answer = {"ready": False, "error": f"{type(e).__name__}: {e}"}
    out.write(json.dumps(answer) + "\n")
    out.flush()
    if not answer["ready"]:
        return
    for line in sys.stdin:
        cmd = json.loads(line)
        try:
            answer = handle(w, cmd)
        except NotImplementedError as e:
            answer = {"error": f"NotImplementedError: {e}"}
        except Exception as e:
            traceback.print_exc()
            answer = {"error": f"{type(e).__name__}: {e}"}
        out.write(json.dumps(answer, default=str) + "\n")
        out.flush()


if __name__ == "__main__":
    main()
