"""The asyncio drivers side by side: raza.AsyncConnection, asyncpg and psycopg 3's
AsyncConnection, each in an event loop of its own process.

Run with `.venv/bin/python bench/aio.py` once `./dev bench` (or run.py) has made
bench/.venv with the peers. The contenders take turns (A B C A B C ...) after a
warm-up round; the table shows the median time of the repetitions and the speed
relative to asyncpg (higher is faster). The row counts and checksums of every
contender are compared.

  --reps N    repetitions (default 7)
  --quick     a tenth of the rows and three repetitions
  --only A,B  run only these (fetch, roundtrip, concurrent, executemany, copy)

The file is not named asyncio.py: run as a script, it would stand in for the
standard library's asyncio on its own import path.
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

FETCH = "bench_aio_fetch"
TARGET = "bench_aio_target"
COLUMNS = "i4 int4, i8 int8, f8 float8, num numeric(12, 2), txt text, flag bool, bin bytea"
TESTS = ("fetch", "roundtrip", "concurrent", "executemany", "copy")


def sizes(quick):
    scale = 10 if quick else 1
    return {"fetch": 200_000 // scale, "roundtrip": 20_000 // scale, "concurrent": 2_000 // scale,
            "executemany": 10_000 // scale, "copy": 200_000 // scale}


def dsn():
    return os.environ.get("BENCH_DSN", "")


# ---------------------------------------------------------------- the work, per driver

def copy_rows(n):
    import decimal

    return [(i, i * 1000003, i / 7.0, decimal.Decimal(i % 100000) / 100, f"row {i} text", i % 3 == 0,
             bytes([i % 256]) * 16) for i in range(1, n + 1)]


class Raza:
    async def open(self):
        import raza

        self.conn = await raza.AsyncConnection.connect(dsn(), autocommit=True)
        return self

    async def close(self):
        await self.conn.close()

    async def run(self, sql):
        await self.conn.execute(sql)

    async def fetch(self, sql):
        cur = await self.conn.execute(sql)
        return await cur.fetchall()

    async def one(self, sql_pg, sql_fmt, arg):
        cur = await self.conn.execute(sql_fmt, (arg,))
        return await cur.fetchone()

    async def executemany(self, sql_pg, sql_fmt, rows):
        await self.conn.cursor().executemany(sql_fmt, rows)

    async def copy(self, table, rows):
        async with self.conn.cursor().copy(f"copy {table} from stdin") as cp:
            await cp.write_rows(rows)


class Asyncpg:
    async def open(self):
        import asyncpg

        self.conn = await asyncpg.connect(dsn() or None)
        return self

    async def close(self):
        await self.conn.close()

    async def run(self, sql):
        await self.conn.execute(sql)

    async def fetch(self, sql):
        return await self.conn.fetch(sql)

    async def one(self, sql_pg, sql_fmt, arg):
        return await self.conn.fetchrow(sql_pg, arg)

    async def executemany(self, sql_pg, sql_fmt, rows):
        await self.conn.executemany(sql_pg, rows)

    async def copy(self, table, rows):
        await self.conn.copy_records_to_table(table, records=rows)


class Psycopg:
    async def open(self):
        import psycopg

        self.conn = await psycopg.AsyncConnection.connect(dsn(), autocommit=True)
        return self

    async def close(self):
        await self.conn.close()

    async def run(self, sql):
        await self.conn.execute(sql)

    async def fetch(self, sql):
        cur = await self.conn.execute(sql)
        return await cur.fetchall()

    async def one(self, sql_pg, sql_fmt, arg):
        cur = await self.conn.execute(sql_fmt, (arg,))
        return await cur.fetchone()

    async def executemany(self, sql_pg, sql_fmt, rows):
        async with self.conn.cursor() as cur:
            await cur.executemany(sql_fmt, rows)

    async def copy(self, table, rows):
        async with self.conn.cursor() as cur:
            async with cur.copy(f"copy {table} from stdin") as cp:
                for row in rows:
                    await cp.write_row(row)


DRIVERS = {"raza": Raza, "asyncpg": Asyncpg, "psycopg": Psycopg}


async def work(driver, test, n):
    """Runs one test; (seconds, check) with the set-up outside the time."""
    cls = DRIVERS[driver]
    if test == "concurrent":
        conns = [await cls().open() for _ in range(10)]
    else:
        conns = [await cls().open()]
    d = conns[0]
    check = 0
    if test in ("executemany", "copy"):
        await d.run(f"truncate {TARGET}")
    rows = copy_rows(n) if test in ("executemany", "copy") else None
    start = time.perf_counter()
    if test == "fetch":
        got = await d.fetch(f"select * from {FETCH} limit {n}")
        check = len(got) + sum(r[0] for r in got)
    elif test == "roundtrip":
        for i in range(1, n + 1):
            row = await d.one(f"select i4, txt from {FETCH} where i4 = $1",
                              f"select i4, txt from {FETCH} where i4 = %s", i % 20000 + 1)
            check += row[0]
    elif test == "concurrent":
        import asyncio

        async def client(c, k):
            total = 0
            for i in range(n):
                row = await c.one(f"select i4, txt from {FETCH} where i4 = $1",
                                  f"select i4, txt from {FETCH} where i4 = %s", (k * n + i) % 20000 + 1)
                total += row[0]
            return total

        check = sum(await asyncio.gather(*[client(c, k) for k, c in enumerate(conns)]))
    elif test == "executemany":
        await d.executemany(f"insert into {TARGET} values ($1, $2, $3, $4, $5, $6, $7)",
                            f"insert into {TARGET} values (%s, %s, %s, %s, %s, %s, %s)", rows)
    elif test == "copy":
        await d.copy(TARGET, rows)
    seconds = time.perf_counter() - start
    if test in ("executemany", "copy"):
        got = await d.fetch(f"select count(*), sum(i4) from {TARGET}")
        check = int(got[0][0]) + int(got[0][1] or 0)
    for c in conns:
        await c.close()
    return seconds, check


def worker(driver, test, n):
    import asyncio

    seconds, check = asyncio.run(work(driver, test, n))
    print(json.dumps({"seconds": seconds, "check": check}))


# ---------------------------------------------------------------- the runner

def setup(n_fetch):
    sys.path.insert(0, os.path.join(ROOT, "scripts"))
    import raza

    with raza.connect(dsn(), autocommit=True) as c:
        c.execute(f"drop table if exists {FETCH}")
        c.execute(f"create table {FETCH} (i4 int4 primary key, {COLUMNS.split(', ', 1)[1]})")
        c.execute(f"""insert into {FETCH}
            select g, g::int8 * 1000003, g / 7.0::float8, ((g * 37) % 100000 - 50000) / 100.0,
                   substr(md5(g::text) || md5((g + 1)::text), 1, 10 + g % 31), g % 3 = 0,
                   decode(substr(md5(g::text) || md5((g * 7)::text), 1, 32 + 2 * (g % 17)), 'hex')
            from generate_series(1, {max(n_fetch, 20000)}) g""")
        c.execute(f"drop table if exists {TARGET}")
        c.execute(f"create unlogged table {TARGET} ({COLUMNS})")
        c.execute(f"vacuum analyze {FETCH}")


def run_one(driver, test, n):
    py = OUR_PY if driver == "raza" else PEER_PY
    out = subprocess.run([py, os.path.abspath(__file__), "--worker", driver, test, str(n)],
                         capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError(f"{driver} {test}: {out.stderr.strip().splitlines()[-1:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--worker", nargs=3)
    ap.add_argument("--reps", type=int, default=7)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--only")
    args = ap.parse_args()
    if args.worker:
        driver, test, n = args.worker
        worker(driver, test, int(n))
        return
    reps = 3 if args.quick else args.reps
    n = sizes(args.quick)
    tests = args.only.split(",") if args.only else list(TESTS)
    setup(n["fetch"])
    drivers = list(DRIVERS) if os.path.exists(PEER_PY) else ["raza"]
    print(f"{'test':<12}{'size':>9}" + "".join(f"{d:>12}" for d in drivers) + "  raza vs asyncpg")
    for test in tests:
        times = {d: [] for d in drivers}
        checks = {}
        for rep in range(reps + 1):  # the first round warms up
            for d in drivers:
                got = run_one(d, test, n[test])
                checks.setdefault(d, got["check"])
                if rep:
                    times[d].append(got["seconds"])
        med = {d: statistics.median(t) for d, t in times.items()}
        ratio = f"{med['asyncpg'] / med['raza']:.2f}x" if "asyncpg" in med else "-"
        differs = {d for d in drivers if checks[d] != checks[drivers[0]]}
        line = f"{test:<12}{n[test]:>9}" + "".join(
            f"{med[d] * 1000:>9.1f}ms" + ("!" if d in differs else " ") for d in drivers)
        print(line + f"   {ratio}" + (f"   checks differ: {sorted(differs)}" if differs else ""), flush=True)


if __name__ == "__main__":
    main()
