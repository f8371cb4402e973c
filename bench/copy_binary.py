"""Binary COPY of Python rows into a table: raza (sync and asyncio) against
asyncpg's copy_records_to_table and psycopg 3's binary copy.

    .venv/bin/python bench/copy_binary.py [--rows N] [--reps R]

Each contender runs in a process of its own (ours from .venv, the peers from
bench/.venv, which `./dev bench` makes; see requirements.txt), kept for the
whole run. The rows are made before the clock starts; one repetition empties
the contender's table, then times the COPY of every row. Repetitions are
interleaved (each round runs every contender once, in a new order) and the
medians are reported (spread: half the interquartile range, in per cent of
the median), with the speed of each over asyncpg's. The contenders' tables
are checked to hold the same rows at the end.

With --read, the COPY TO STDOUT (FORMAT BINARY) of the table into a list of
rows is timed instead (raza and psycopg: set_types() and rows(); asyncpg has
no COPY that gives rows), against psycopg's speed.
"""

import argparse
import decimal
import json
import os
import random
import select
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUR_PY = os.path.join(ROOT, ".venv", "bin", "python")
PEER_PY = os.path.join(HERE, ".venv", "bin", "python")

COLUMNS = "i4 int4, i8 int8, f8 float8, num numeric(12,2), txt text, flag bool, bin bytea"
TYPES = ["int4", "int8", "float8", "numeric", "text", "bool", "bytea"]
NAMES = ["i4", "i8", "f8", "num", "txt", "flag", "bin"]
# What the tables of all contenders must agree on after the run.
CHECK = ("select concat_ws(' ', count(*), sum(i4), sum(i8), sum(num), round(sum(f8)::numeric, 3), "
         "md5(string_agg(txt, ',' order by i4)), count(*) filter (where flag), "
         "md5(string_agg(bin, '' order by i4))) from {}")


def make_rows(n):
    """Deterministic rows of every column type: text of 10 to 40 characters,
    bytea of 16 bytes, numeric of varying sign and size."""
    rows = []
    D = decimal.Decimal
    for g in range(n):
        rows.append((
            g, g * 1000003, g / 7.0, D((g * 37) % 10000000 - 5000000).scaleb(-2),
            ("row %d " % g + "x" * 40)[: 10 + g % 31], g % 3 == 0,
            (g * 2654435761 % 2**64).to_bytes(8, "little") * 2,
        ))
    return rows


# ---------------------------------------------------------------- workers

def table_of(who):
    return "bench_copy_" + who.replace(" ", "_")


def worker(who, n):
    table = table_of(who)
    rows = make_rows(n)
    clock = time.perf_counter
    if who in ("raza", "raza text"):
        import raza
        conn = raza.connect(autocommit=True)
        conn.execute(f"drop table if exists {table}")
        conn.execute(f"create unlogged table {table} ({COLUMNS})")
        sql = f"copy {table} from stdin" + (" (format binary)" if who == "raza" else "")

        def run():
            conn.execute(f"truncate {table}")
            t0 = clock()
            cur = conn.cursor()
            with cur.copy(sql) as cp:
                if who == "raza":
                    cp.set_types(TYPES)
                cp.write_rows(rows)
            return clock() - t0

        def read():
            t0 = clock()
            with conn.cursor().copy(f"copy {table} to stdout (format binary)") as cp:
                cp.set_types(TYPES)
                got = list(cp.rows())
            return clock() - t0, len(got)

        def count():
            return conn.execute(CHECK.format(table)).fetchone()

    elif who == "raza async":
        import asyncio
        import raza
        loop = asyncio.new_event_loop()
        conn = loop.run_until_complete(raza.AsyncConnection.connect(autocommit=True))
        loop.run_until_complete(conn.execute(f"drop table if exists {table}"))
        loop.run_until_complete(conn.execute(f"create unlogged table {table} ({COLUMNS})"))

        async def copy():
            await conn.execute(f"truncate {table}")
            t0 = clock()
            cur = conn.cursor()
            async with cur.copy(f"copy {table} from stdin (format binary)") as cp:
                cp.set_types(TYPES)
                await cp.write_rows(rows)
            return clock() - t0

        def run():
            return loop.run_until_complete(copy())

        async def copy_out():
            t0 = clock()
            async with conn.cursor().copy(f"copy {table} to stdout (format binary)") as cp:
                cp.set_types(TYPES)
                got = [r async for r in cp.rows()]
            return clock() - t0, len(got)

        def read():
            return loop.run_until_complete(copy_out())

        def count():
            async def q():
                return await (await conn.execute(CHECK.format(table))).fetchone()
            return loop.run_until_complete(q())

    elif who == "asyncpg":
        import asyncio
        import asyncpg
        loop = asyncio.new_event_loop()
        conn = loop.run_until_complete(asyncpg.connect())
        loop.run_until_complete(conn.execute(f"drop table if exists {table}"))
        loop.run_until_complete(conn.execute(f"create unlogged table {table} ({COLUMNS})"))

        async def copy():
            await conn.execute(f"truncate {table}")
            t0 = clock()
            await conn.copy_records_to_table(table, records=rows, columns=NAMES)
            return clock() - t0

        def run():
            return loop.run_until_complete(copy())

        def read():
            raise SystemExit("asyncpg has no COPY TO that gives rows")

        def count():
            return tuple(loop.run_until_complete(conn.fetchrow(CHECK.format(table))))

    elif who == "psycopg":
        import psycopg
        conn = psycopg.connect(autocommit=True)
        conn.execute(f"drop table if exists {table}")
        conn.execute(f"create unlogged table {table} ({COLUMNS})")

        def run():
            conn.execute(f"truncate {table}")
            t0 = clock()
            with conn.cursor() as cur, cur.copy(f"copy {table} from stdin (format binary)") as cp:
                cp.set_types(TYPES)
                for r in rows:
                    cp.write_row(r)
            return clock() - t0

        def read():
            t0 = clock()
            with conn.cursor() as cur, cur.copy(f"copy {table} to stdout (format binary)") as cp:
                cp.set_types(TYPES)
                got = list(cp.rows())
            return clock() - t0, len(got)

        def count():
            return conn.execute(CHECK.format(table)).fetchone()

    else:
        raise SystemExit(f"unknown contender {who}")

    import gc
    for line in sys.stdin:
        command = line.strip()
        if command == "run":
            gc.collect()
            answer = {"seconds": run()}
        elif command == "read":
            gc.collect()
            seconds, got = read()
            if got != n:
                raise SystemExit(f"{who} read {got} rows of {n}")
            answer = {"seconds": seconds}
        elif command == "check":
            answer = {"check": [str(v) for v in count()]}
        else:
            break
        print(json.dumps(answer), flush=True)


# ---------------------------------------------------------------- coordinator

class Contender:
    def __init__(self, who, n):
        py = PEER_PY if who in ("asyncpg", "psycopg") else OUR_PY
        self.who = who
        self.proc = subprocess.Popen([py, os.path.abspath(__file__), "--worker", who, "--rows", str(n)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, command, timeout=300):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        # A stuck worker ends the run instead of hanging it (one answer a line, so
        # nothing is left in the pipe's buffer between questions).
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        line = self.proc.stdout.readline() if ready else ""
        if not line:
            self.proc.kill()
            raise SystemExit(f"{self.who}: no answer")
        return json.loads(line)

    def close(self):
        try:
            if self.proc.poll() is None:
                self.proc.stdin.close()
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--reps", type=int, default=9)
    ap.add_argument("--worker")
    ap.add_argument("--contenders")
    ap.add_argument("--read", action="store_true",
                    help="time COPY TO STDOUT (FORMAT BINARY) into rows instead (asyncpg has no such call)")
    args = ap.parse_args()
    if args.worker:
        return worker(args.worker, args.rows)
    default = "raza,raza async,psycopg" if args.read else "raza,raza async,asyncpg,psycopg,raza text"
    names = [c for c in (args.contenders or default).split(",") if c]
    command = "read" if args.read else "run"
    contenders = [Contender(c, args.rows) for c in names]
    times = {c.who: [] for c in contenders}
    try:
        for c in contenders:
            c.ask("run")  # a warm-up each, not counted; it fills the table to read
            if args.read:
                c.ask("read")
        rng = random.Random(1)
        for _ in range(args.reps):
            order = contenders[:]
            rng.shuffle(order)
            for c in order:
                times[c.who].append(c.ask(command)["seconds"])
        checks = {c.who: c.ask("check")["check"] for c in contenders}
    finally:
        for c in contenders:
            c.close()
    if len({tuple(v) for v in checks.values()}) != 1:
        print("the tables differ:", checks)
    base_name = "psycopg" if args.read else "asyncpg"
    base = statistics.median(times[base_name]) if base_name in times else None
    what = "COPY TO into rows" if args.read else "COPY"
    print(f"{what} of {args.rows} rows ({', '.join(TYPES)}), median of {args.reps} interleaved repetitions")
    for who, ts in times.items():
        m = statistics.median(ts)
        q = statistics.quantiles(ts, n=4) if len(ts) > 1 else [m, m, m]
        spread = (q[2] - q[0]) / 2 / m * 100
        ratio = f"  {base / m:.2f}x {base_name}'s speed" if base else ""
        print(f"  {who:<11} {m * 1000:8.1f} ms ±{spread:4.1f}%  ({args.rows / m / 1000:.0f}k rows/s){ratio}")


if __name__ == "__main__":
    main()
