"""Prepared statements and binary results: raza (sync and asyncio) against the
core's typed_execute(), asyncpg, psycopg2 and psycopg 3.

  roundtrip  20,000 one-row parameterised selects on one connection
  fetch      200,000 rows of (int4, int8, float8, numeric(12,2), text, bool, bytea)
  arrays     50,000 rows of (int4[10], text[5])

raza's default cursor is timed on its sixth run: the statement is prepared
on the fifth, and its results come in binary once its columns are known; "binary" is conn.cursor(binary=True),
"text" a statement sent unprepared with text results. psycopg 3's cursors are
its default (text) one and, for the fetches, its binary one. Every contender
has the same warm-up runs on its connection.

Each measurement runs in a process of its own (raza's in .venv, the peers' in
bench/.venv, as bench/aio.py has them), after a warm-up on its connection; the
contenders take turns, and the table shows the median of the repetitions and
the speed relative to asyncpg (higher is faster).

  .venv/bin/python bench/prepared.py [--reps N] [--quick] [--only roundtrip,fetch,arrays]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUR_PY = os.path.join(ROOT, ".venv", "bin", "python")
PEER_PY = os.path.join(HERE, ".venv", "bin", "python")

LOOKUP = "bench_prep_lookup"
FETCH = "bench_prep_fetch"
ARRAYS = "bench_prep_arrays"
COLUMNS = "i4 int4, i8 int8, f8 float8, num numeric(12, 2), txt text, flag bool, bin bytea"

OURS = ["core typed_execute", "core getresult", "raza sync", "raza async", "raza sync binary",
        "raza async binary", "raza sync text", "raza async text"]
PEERS = ["asyncpg", "psycopg2", "psycopg3 sync", "psycopg3 async", "psycopg3 sync binary",
         "psycopg3 async binary"]
# The fetches only: a cursor's result format does not show in one-row selects.
FETCH_ONLY = {"core getresult", "raza sync binary", "raza async binary", "psycopg3 sync binary",
              "psycopg3 async binary"}
# Runs before the timed one: raza prepares a statement on its fifth run and has
# its results in binary from the sixth (the round trips' first run has many).
WARMUPS = {"roundtrip": 1, "fetch": 5, "arrays": 5}
warmups = 1


def dsn():
    return os.environ.get("BENCH_DSN", "")


def lookup_sql(style):
    return f"select id, name, v from {LOOKUP} where id = {'$1' if style == 'dollar' else '%s'}"


def fetch_sql(test="fetch"):
    return f"select * from {FETCH if test == 'fetch' else ARRAYS}"


# ---------------------------------------------------------------- the work, per contender

def run_ours(who, test, n):
    if "async" in who:
        import asyncio

        return asyncio.run(run_raza_async(who, test, n))
    import _pg
    import raza

    if who.startswith("core"):
        cnx = _pg.connect(dsn()) if dsn() else _pg.connect()
        sql = lookup_sql("dollar") if test == "roundtrip" else fetch_sql(test)

        def once():
            if test == "roundtrip":
                total = 0
                for i in range(n):
                    total += _pg.typed_execute(cnx, sql, (i % 1000,)).fetch()[0][0]
                return total
            if who == "core getresult":
                return len(cnx.query(sql).getresult())
            return len(_pg.typed_execute(cnx, sql).fetch())

        return timed(once)
    prepare = False if who.endswith("text") else None
    conn = raza.connect(dsn(), autocommit=True)
    cur = conn.cursor(binary=True) if who.endswith("binary") else conn.cursor()

    def once():
        if test == "roundtrip":
            total = 0
            for i in range(n):
                cur.execute(lookup_sql("format"), (i % 1000,), prepare=prepare)
                total += cur.fetchone()[0]
            return total
        cur.execute(fetch_sql(test), prepare=prepare)
        return len(cur.fetchall())

    return timed(once)


async def run_raza_async(who, test, n):
    import raza

    conn = await raza.AsyncConnection.connect(dsn(), autocommit=True)
    cur = conn.cursor(binary=True) if who.endswith("binary") else conn.cursor()
    prepare = False if who.endswith("text") else None

    async def once():
        if test == "roundtrip":
            total = 0
            for i in range(n):
                await cur.execute(lookup_sql("format"), (i % 1000,), prepare=prepare)
                total += (await cur.fetchone())[0]
            return total
        await cur.execute(fetch_sql(test), prepare=prepare)
        return len(await cur.fetchall())

    return await atimed(once)


def run_peer(who, test, n):
    if who == "asyncpg":
        import asyncio

        import asyncpg

        async def main():
            conn = await asyncpg.connect(dsn() or None)

            async def once():
                if test == "roundtrip":
                    total = 0
                    for i in range(n):
                        total += (await conn.fetchrow(lookup_sql("dollar"), i % 1000))[0]
                    return total
                return len(await conn.fetch(fetch_sql(test)))

            return await atimed(once)

        return asyncio.run(main())
    if who == "psycopg2":
        import psycopg2

        conn = psycopg2.connect(dsn())
        conn.autocommit = True
        cur = conn.cursor()

        def once():
            if test == "roundtrip":
                total = 0
                for i in range(n):
                    cur.execute(lookup_sql("format"), (i % 1000,))
                    total += cur.fetchone()[0]
                return total
            cur.execute(fetch_sql(test))
            return len(cur.fetchall())

        return timed(once)
    import psycopg

    if who.startswith("psycopg3 sync"):
        conn = psycopg.connect(dsn(), autocommit=True)
        cur = conn.cursor(binary=who.endswith("binary"))

        def once():
            if test == "roundtrip":
                total = 0
                for i in range(n):
                    cur.execute(lookup_sql("format"), (i % 1000,))
                    total += cur.fetchone()[0]
                return total
            cur.execute(fetch_sql(test))
            return len(cur.fetchall())

        return timed(once)
    import asyncio

    async def main():
        conn = await psycopg.AsyncConnection.connect(dsn(), autocommit=True)
        cur = conn.cursor(binary=who.endswith("binary"))

        async def once():
            if test == "roundtrip":
                total = 0
                for i in range(n):
                    await cur.execute(lookup_sql("format"), (i % 1000,))
                    total += (await cur.fetchone())[0]
                return total
            await cur.execute(fetch_sql(test))
            return len(await cur.fetchall())

        return await atimed(once)

    return asyncio.run(main())


def timed(once):
    for _ in range(warmups):  # the statements prepared, the caches filled
        once()
    start = time.perf_counter()
    check = once()
    return time.perf_counter() - start, check


async def atimed(once):
    for _ in range(warmups):
        await once()
    start = time.perf_counter()
    check = await once()
    return time.perf_counter() - start, check


# ---------------------------------------------------------------- the runner

def setup(sizes):
    import raza

    with raza.connect(dsn(), autocommit=True) as conn:
        conn.execute(f"drop table if exists {LOOKUP}")
        conn.execute(f"create table {LOOKUP} (id int primary key, name text, v float8)")
        conn.execute(f"insert into {LOOKUP} select g, 'name ' || g, g * 1.5 from generate_series(0, 999) g")
        conn.execute(f"drop table if exists {FETCH}")
        conn.execute(f"create table {FETCH} ({COLUMNS})")
        conn.execute(
            f"insert into {FETCH} select g, g * 1000000007::int8, g / 7.0, (g % 100000) / 3.0, "
            "'row ' || g, g % 2 = 0, decode(md5(g::text), 'hex') "
            f"from generate_series(1, {sizes['fetch']}) g")
        conn.execute(f"drop table if exists {ARRAYS}")
        conn.execute(f"create table {ARRAYS} (ints int4[], words text[])")
        conn.execute(
            f"insert into {ARRAYS} select array(select g * 10 + k - 5000 from generate_series(0, 9) k), "
            "array(select substr(md5((g * 5 + k)::text), 1, 4 + k * 2) from generate_series(0, 4) k) "
            f"from generate_series(1, {sizes['arrays']}) g")
        conn.execute(f"analyze {LOOKUP}, {FETCH}, {ARRAYS}")


def measure(who, test, n):
    python = OUR_PY if who in OURS else PEER_PY
    out = subprocess.run([python, __file__, "--worker", json.dumps([who, test, n])], capture_output=True,
                         text=True, timeout=600)
    if out.returncode:
        raise RuntimeError(f"{who} {test}: {out.stderr.strip()[-2000:]}")
    return json.loads(out.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--reps", type=int, default=7)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--only")
    ap.add_argument("--worker")
    args = ap.parse_args()
    if args.worker:
        who, test, n = json.loads(args.worker)
        global warmups
        warmups = WARMUPS[test]
        run = run_ours if who in OURS else run_peer
        print(json.dumps(run(who, test, n)))
        return
    scale = 10 if args.quick else 1
    sizes = {"roundtrip": 20_000 // scale, "fetch": 200_000 // scale, "arrays": 50_000 // scale}
    reps = 3 if args.quick else args.reps
    tests = args.only.split(",") if args.only else list(sizes)
    setup(sizes)
    everyone = OURS + (PEERS if os.path.exists(PEER_PY) else [])
    for test in tests:
        contenders = [w for w in everyone if test != "roundtrip" or w not in FETCH_ONLY]
        times = {who: [] for who in contenders}
        checks = {}
        for _ in range(reps):
            for who in contenders:
                try:
                    sec, check = measure(who, test, sizes[test])
                except RuntimeError as e:
                    print(f"  skipped: {e}", file=sys.stderr)
                    times.pop(who, None)
                    continue
                if who in times:
                    times[who].append(sec)
                    checks.setdefault(check, []).append(who)
            contenders = [w for w in contenders if w in times]
        if len(checks) > 1:
            print(f"  the contenders disagree: {checks}", file=sys.stderr)
        base = statistics.median(times["asyncpg"]) if "asyncpg" in times else None
        print(f"\n{test}: {sizes[test]:,} {'statements' if test == 'roundtrip' else 'rows'}, "
              f"median of {reps}")
        for who, ts in times.items():
            med = statistics.median(ts)
            per = f"{med / sizes[test] * 1e6:8.2f} us/{'stmt' if test == 'roundtrip' else 'row'}"
            spread = f"{min(ts) * 1000:7.1f}-{max(ts) * 1000:<7.1f}"
            rel = f"  {base / med:5.2f}x asyncpg" if base else ""
            print(f"  {who:22s} {med * 1000:9.1f} ms ({spread}) {per}{rel}", flush=True)


if __name__ == "__main__":
    main()
