"""Columnar fetch and ingest: raza against ADBC's PostgreSQL driver, ConnectorX,
asyncpg and pandas.read_sql through SQLAlchemy.

Usage: .venv/bin/python bench/arrow.py [--reps N] [--rows N] [--only fetch,ingest,stream]

Each measurement runs in a fresh process (raza in .venv, the peers in
bench/.venv, installed from bench/requirements.txt as run.py does); the
contenders of one task take turns, repetition after repetition, after one
warm-up round, and the table shows medians. Only the work itself is timed
inside the worker (connecting and imports are not), and of a fetch the second
of two runs in the process (a program's first query pays one-time costs: zone
data, catalog caches). Row counts are compared
across contenders.

  fetch   200,000 rows of (int4, int8, float8, numeric(12,2), text, bool,
          bytea, timestamptz, date) into a pyarrow.Table, pandas and polars;
          raza with the result in text (as execute() gives it) and in binary
  ingest  1,000,000 rows x 5 columns from a pyarrow.Table (asyncpg's
          copy_records_to_table is fed tuples made from the same table
          beforehand, outside its timing)
  stream  5,000,000 rows through a named cursor with fetch_record_batch():
          peak RSS above the process's RSS before the statement
"""

import argparse
import importlib
import json
import os
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "scripts"))

OURS_PY = os.path.join(ROOT, ".venv", "bin", "python")
PEER_PY = os.path.join(HERE, ".venv", "bin", "python")

TABLE = "bench_arrow"
SQL = f"select i4, i8, f8, num, txt, flag, bin, ts, d from {TABLE}"
INGEST_ROWS = 1_000_000
STREAM_ROWS = 5_000_000
STREAM_BATCH = 100_000

# (task, contender) -> the interpreter that runs it
# raza-binary: a binary cursor (conn.cursor(binary=True)), the result's columns in binary
FETCH = {
    "table": ["raza", "raza-binary", "adbc", "connectorx"],
    "pandas": ["raza", "raza-binary", "adbc", "connectorx", "read_sql"],
    "polars": ["raza", "raza-binary", "adbc", "connectorx"],
}
INGEST = ["raza", "adbc", "asyncpg"]


def setup_statements(n):
    return [
        f"drop table if exists {TABLE}",
        f"""create table {TABLE} (i4 int4, i8 int8, f8 float8, num numeric(12,2), txt text,
              flag bool, bin bytea, ts timestamptz, d date)""",
        f"""insert into {TABLE}
            select g, g::int8 * 1000003, g / 7.0::float8, ((g * 37) % 1000000 - 500000) / 100.0,
                   substr(md5(g::text) || md5((g + 1)::text), 1, 10 + g % 31), g % 3 = 0,
                   decode(substr(md5(g::text), 1, 16 + 2 * (g % 8)), 'hex'),
                   timestamptz '2020-01-01 00:00:00+00' + g * interval '1 minute 7.123456 seconds',
                   date '2000-01-01' + g % 10000
            from generate_series(1, {n}) g""",
        f"analyze {TABLE}",
    ]


# ---------------------------------------------------------------- workers


def uri():
    import _pg

    cnx = _pg.connect()
    try:
        host = cnx.host
        user, db, port = cnx.user, cnx.db, cnx.port
    finally:
        cnx.close()
    if host.startswith("/"):
        return f"postgresql://{user}@localhost:{port}/{db}?host={host}", f"postgresql://{user}@localhost:{port}/{db}"
    return f"postgresql://{user}@{host}:{port}/{db}", f"postgresql://{user}@{host}:{port}/{db}"


def worker(contender, task, dsn, tcp):
    """Runs one measurement; prints {"seconds": s, "rows": n} (or peak memory)."""
    if task in FETCH:
        return fetch_worker(contender, task, dsn, tcp)
    if task == "ingest":
        return ingest_worker(contender, dsn, tcp)
    if task == "stream":
        return stream_worker()
    raise SystemExit(f"unknown task {task}")


def fetch_worker(contender, task, dsn, tcp):
    """Times the second of two runs in the process: what a program that queries
    more than once sees, without the one-time costs of a first query."""
    if contender in ("raza", "raza-binary"):
        import raza

        # The library is imported before the clock starts, as the peers' are.
        importlib.import_module({"table": "pyarrow", "pandas": "pandas", "polars": "polars"}[task])
        if task == "pandas":
            import pyarrow  # noqa: F401
        conn = raza.connect(autocommit=True)
        # A binary cursor prepares the statement on its first run and asks for
        # every column in binary from then on (the timed run is the second).
        cur = conn.cursor(binary=contender == "raza-binary")
        method = {"table": cur.fetch_arrow_table, "pandas": cur.fetch_df, "polars": cur.fetch_polars}[task]

        def run():
            cur.execute(SQL)
            return method()

    elif contender == "adbc":
        import adbc_driver_postgresql.dbapi as adbc

        if task != "table":
            importlib.import_module(task)
        conn = adbc.connect(dsn)
        cur = conn.cursor()

        def run():
            cur.execute(SQL)
            if task == "table":
                return cur.fetch_arrow_table()
            if task == "pandas":
                return cur.fetch_df()
            import polars

            return polars.from_arrow(cur.fetch_arrow_table())

    elif contender == "connectorx":
        import connectorx
        import pyarrow  # noqa: F401

        if task != "table":
            importlib.import_module(task)
        rt = {"table": "arrow", "pandas": "pandas", "polars": "polars"}[task]

        def run():
            return connectorx.read_sql(tcp, SQL, return_type=rt)

    elif contender == "read_sql":
        import pandas
        import sqlalchemy

        engine = sqlalchemy.create_engine(tcp.replace("postgresql://", "postgresql+psycopg2://"))
        c = engine.connect()

        def run():
            return pandas.read_sql(sqlalchemy.text(SQL), c)

    else:
        raise SystemExit(f"unknown contender {contender}")
    run()
    t0 = time.perf_counter()
    out = run()
    seconds = time.perf_counter() - t0
    return {"seconds": seconds, "rows": len(out)}


def ingest_data():
    import pyarrow as pa
    import pyarrow.compute as pc

    n = INGEST_ROWS
    i = pa.array(range(n), pa.int64())
    return pa.table(
        {
            "id": i,
            "x": pc.divide(pc.cast(i, pa.float64()), 7.0),
            "name": pc.binary_join_element_wise(pa.array(["row"] * n), pc.cast(i, pa.string()), ""),
            "at": pc.cast(pc.multiply(i, 1_000_000), pa.timestamp("us", "UTC")),
            "flag": pc.equal(pc.bit_wise_and(i, 1), 0),
        }
    )


def ingest_worker(contender, dsn, tcp):
    table = ingest_data()
    target = f"bench_ingest_{contender}"
    if contender == "raza":
        import raza

        conn = raza.connect(autocommit=True)
        cur = conn.cursor()
        cur.execute(f"drop table if exists {target}")
        t0 = time.perf_counter()
        rows = cur.ingest(target, table)
        seconds = time.perf_counter() - t0
    elif contender == "adbc":
        import adbc_driver_postgresql.dbapi as adbc

        conn = adbc.connect(dsn)
        cur = conn.cursor()
        cur.execute(f"drop table if exists {target}")
        conn.commit()
        t0 = time.perf_counter()
        rows = cur.adbc_ingest(target, table, mode="create")
        conn.commit()
        seconds = time.perf_counter() - t0
    elif contender == "asyncpg":
        import asyncio

        import asyncpg

        records = list(zip(*(c.to_pylist() for c in table.columns)))

        async def run():
            c = await asyncpg.connect(tcp)
            await c.execute(f"drop table if exists {target}")
            await c.execute(f"create table {target} (id int8, x float8, name text, at timestamptz, flag bool)")
            t0 = time.perf_counter()
            await c.copy_records_to_table(target, records=records, columns=table.column_names)
            seconds = time.perf_counter() - t0
            await c.close()
            return seconds

        seconds = asyncio.run(run())
        rows = len(records)
    else:
        raise SystemExit(f"unknown contender {contender}")
    return {"seconds": seconds, "rows": rows}


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def stream_worker():
    import pyarrow  # noqa: F401  (imported before the baseline: its own memory is not the stream's)

    import raza

    conn = raza.connect()
    before = rss_mb()
    t0 = time.perf_counter()
    cur = conn.cursor("stream")
    cur.execute(f"select g, g::int8 * 3, md5(g::text), g / 7.0::float8 from generate_series(1, {STREAM_ROWS}) g")
    rows = batches = 0
    for batch in cur.fetch_record_batch(rows_per_batch=STREAM_BATCH):
        rows += batch.num_rows
        batches += 1
    seconds = time.perf_counter() - t0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    conn.close()
    return {"seconds": seconds, "rows": rows, "peak_mb": peak - before, "batches": batches}


# ---------------------------------------------------------------- coordinator


def run_one(contender, task, dsn, tcp):
    py = OURS_PY if contender.startswith("raza") else PEER_PY
    argv = [py, os.path.abspath(__file__), "--worker", contender, task, dsn, tcp]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=600, cwd=HERE)
    if done.returncode != 0:
        raise RuntimeError(f"{contender} {task} failed:\n{done.stderr[-2000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=7)
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--only", default="fetch,ingest,stream")
    ap.add_argument("--worker", nargs=4)
    args = ap.parse_args()
    if args.worker:
        # The bench folder holds modules named like the libraries (sqlalchemy.py).
        sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != HERE]
        print(json.dumps(worker(*args.worker)))
        return

    import pgserver
    import run

    pgserver.ensure_server()
    pgserver.own_database("arrow")
    run.setup_peer_venv()
    import _pg

    cnx = _pg.connect()
    for stmt in setup_statements(args.rows):
        cnx.query(stmt)
    cnx.close()
    dsn, tcp = uri()
    only = args.only.split(",")
    results = {}

    def measure(task, contenders):
        for c in contenders:  # warm-up round
            run_one(c, task, dsn, tcp)
        times = {c: [] for c in contenders}
        rows = {}
        for _ in range(args.reps):
            for c in contenders:
                r = run_one(c, task, dsn, tcp)
                times[c].append(r["seconds"])
                rows[c] = r["rows"]
        if len(set(rows.values())) != 1:
            print(f"  WARNING: row counts differ in {task}: {rows}")
        results[task] = {c: statistics.median(t) for c, t in times.items()}
        ours = {c: results[task][c] for c in ("raza", "raza-binary") if c in results[task]}
        print(f"{task} ({next(iter(rows.values())):,} rows, median of {args.reps}):")
        for c, m in results[task].items():
            ratio = "" if c in ours else "   " + ", ".join(f"{m / o:.2f}x {k}'s time" for k, o in ours.items())
            print(f"  {c:<12} {m * 1000:8.1f} ms{ratio}")

    if "fetch" in only:
        for task, contenders in FETCH.items():
            measure(task, contenders)
    if "ingest" in only:
        measure("ingest", INGEST)
    if "stream" in only:
        r = run_one("raza", "stream", dsn, tcp)
        print(
            f"stream: {r['rows']:,} rows in {r['batches']} batches of {STREAM_BATCH:,} through a named cursor, "
            f"{r['seconds']:.2f} s; peak RSS {r['peak_mb']:.0f} MB above the start"
        )


if __name__ == "__main__":
    main()
