"""Parameters on the wire: executemany of many INSERTs with raza (sync and
asyncio, its parameters in binary as it sends them, and in text as the classic
interface sends them) against asyncpg and psycopg 3.

Run with `.venv/bin/python bench/params.py` once `./dev bench` (or run.py) has
made bench/.venv with the peers. Each contender runs in a process of its own;
the contenders take turns (A B C ... A B C ...) for a few rounds, each turn a
warm-up and several timed runs. The table shows the median wall time, the
speed relative to asyncpg (higher is faster), the median CPU time of the
client and of its server process (read from /proc when the server runs on
this machine; the server's work is most of the time), and a checksum of what
arrived.

  --rows N      parameter sets per executemany (default 10000)
  --rounds N    turns per contender (default 5)
  --reps N      timed runs per turn (default 5)
  --table T     narrow (int4, text, float8), wide (bench/aio.py's seven
                columns) or times (date, timestamp, timestamptz, uuid, ...)
  --only A,B    run only these contenders
  --base PATH   also run raza from another build (a PYTHONPATH holding its
                _pg and raza), as raza@base and araza@base
  --cpus LIST   pin each contender and its server process to these CPUs
                (say 3 for one core shared, as on a small machine; needs the
                server on this machine and the right to move its process)
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUR_PY = os.path.join(ROOT, ".venv", "bin", "python")
PEER_PY = os.path.join(HERE, ".venv", "bin", "python")

TABLES = {
    "narrow": "id int4, name text, score float8",
    "wide": "i4 int4, i8 int8, f8 float8, num numeric(12, 2), txt text, flag bool, bin bytea",
    "times": "d date, ts timestamp, tz timestamptz, u uuid, i8 int8, flag bool, bin bytea",
}


def rows(table, n):
    import datetime
    import decimal
    import uuid

    if table == "narrow":
        return [(i, f"name {i}", i * 0.25) for i in range(n)]
    if table == "wide":
        return [(i, i * 1000003, i / 7.0, decimal.Decimal(i % 100000) / 100, f"row {i} text", i % 3 == 0,
                 bytes([i % 256]) * 16) for i in range(1, n + 1)]
    day = datetime.date(2024, 1, 1)
    moment = datetime.datetime(2024, 1, 1, 12, 0)
    utc = datetime.timezone.utc
    return [(day + datetime.timedelta(days=i % 1000), moment + datetime.timedelta(seconds=i),
             (moment + datetime.timedelta(microseconds=i * 7)).replace(tzinfo=utc), uuid.UUID(int=i * 7919),
             i << 33, i % 2 == 0, bytes(range(i % 200))) for i in range(n)]


def checksum_sql(table):
    if table == "narrow":
        return "select count(*), sum(id), sum(length(name)), sum(score) from t"
    if table == "wide":
        return "select count(*), sum(i4), sum(i8), sum(f8), sum(num), sum(length(txt)), sum(length(bin)) from t"
    return ("select count(*), sum(d - date '2000-01-01'), sum(extract(epoch from ts)), sum(extract(epoch from tz)),"
            " count(distinct u), sum(i8), sum(length(bin)) from t")


def width(table):
    """The number of columns (the commas of numeric(p, s) are no column's)."""
    return len(re.findall(r"(?:^|, )[a-z0-9_]+ [a-z]", TABLES[table]))


def server_cpu(pid):
    """The CPU seconds of the server process `pid`, or None when it is not on this machine."""
    try:
        with open(f"/proc/{pid}/schedstat") as f:
            return int(f.read().split()[0]) / 1e9
    except (OSError, ValueError):
        return None


def pin(pid):
    """Pins this process and the server's `pid` to the CPUs of --cpus."""
    cpus = os.environ.get("BENCH_CPUS")
    if cpus:
        mask = {int(c) for c in cpus.split(",")}
        os.sched_setaffinity(0, mask)
        os.sched_setaffinity(pid, mask)


def timed(pid, run):
    s0, t0, c0 = server_cpu(pid), time.perf_counter(), time.process_time()
    run()
    t1, c1 = time.perf_counter(), time.process_time()
    time.sleep(0.02)  # the server's last messages are sent after ours arrive
    s1 = server_cpu(pid)
    return t1 - t0, c1 - c0, (s1 - s0) if s0 is not None and s1 is not None else None


async def atimed(pid, run):
    import asyncio

    s0, t0, c0 = server_cpu(pid), time.perf_counter(), time.process_time()
    await run()
    t1, c1 = time.perf_counter(), time.process_time()
    await asyncio.sleep(0.02)
    s1 = server_cpu(pid)
    return t1 - t0, c1 - c0, (s1 - s0) if s0 is not None and s1 is not None else None


def run_raza(table, n, reps, binary=True):
    import raza

    conn = raza.connect(autocommit=True)
    if not binary:
        import _pg

        _pg.use_binary_params(conn.pgconn, False)
    pid = conn.execute("select pg_backend_pid()").fetchone()[0]
    pin(pid)
    conn.execute(f"create temp table t ({TABLES[table]})")
    data = rows(table, n)
    marks = ", ".join(["%s"] * width(table))
    out = []
    with conn.cursor() as cur:
        for _ in range(reps + 1):
            cur.execute("truncate t")
            out.append(timed(pid, lambda: cur.executemany(f"insert into t values ({marks})", data)))
            assert cur.rowcount == n, cur.rowcount
    check = conn.execute(checksum_sql(table)).fetchone()
    return out[1:], [str(v) for v in check]


def run_araza(table, n, reps, binary=True):
    import asyncio

    import raza

    async def go():
        conn = await raza.AsyncConnection.connect(autocommit=True)
        if not binary:
            import _pg

            _pg.use_binary_params(conn.pgconn, False)
        pid = (await (await conn.execute("select pg_backend_pid()")).fetchone())[0]
        pin(pid)
        await conn.execute(f"create temp table t ({TABLES[table]})")
        data = rows(table, n)
        marks = ", ".join(["%s"] * width(table))
        out = []
        cur = conn.cursor()
        for _ in range(reps + 1):
            await conn.execute("truncate t")
            out.append(await atimed(pid, lambda: cur.executemany(f"insert into t values ({marks})", data)))
        check = await (await conn.execute(checksum_sql(table))).fetchone()
        await conn.close()
        return out[1:], [str(v) for v in check]

    return asyncio.run(go())


def run_asyncpg(table, n, reps):
    import asyncio

    import asyncpg

    async def go():
        conn = await asyncpg.connect()
        pid = await conn.fetchval("select pg_backend_pid()")
        pin(pid)
        await conn.execute(f"create temp table t ({TABLES[table]})")
        data = rows(table, n)
        marks = ", ".join(f"${k + 1}" for k in range(width(table)))
        out = []
        for _ in range(reps + 1):
            await conn.execute("truncate t")
            out.append(await atimed(pid, lambda: conn.executemany(f"insert into t values ({marks})", data)))
        check = await conn.fetchrow(checksum_sql(table))
        await conn.close()
        return out[1:], [str(v) for v in check]

    return asyncio.run(go())


def run_psycopg(table, n, reps):
    import psycopg

    conn = psycopg.connect("", autocommit=True)
    pid = conn.execute("select pg_backend_pid()").fetchone()[0]
    pin(pid)
    conn.execute(f"create temp table t ({TABLES[table]})")
    data = rows(table, n)
    marks = ", ".join(["%s"] * width(table))
    out = []
    with conn.cursor() as cur:
        for _ in range(reps + 1):
            cur.execute("truncate t")
            out.append(timed(pid, lambda: cur.executemany(f"insert into t values ({marks})", data)))
    check = conn.execute(checksum_sql(table)).fetchone()
    return out[1:], [str(v) for v in check]


WORKERS = {
    "raza": lambda t, n, r: run_raza(t, n, r),
    "raza-text": lambda t, n, r: run_raza(t, n, r, binary=False),
    "araza": lambda t, n, r: run_araza(t, n, r),
    "araza-text": lambda t, n, r: run_araza(t, n, r, binary=False),
    "raza@base": lambda t, n, r: run_raza(t, n, r),
    "araza@base": lambda t, n, r: run_araza(t, n, r),
    "asyncpg": run_asyncpg,
    "psycopg": run_psycopg,
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10_000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--table", choices=sorted(TABLES), default="narrow")
    ap.add_argument("--only")
    ap.add_argument("--base")
    ap.add_argument("--cpus")
    ap.add_argument("--worker")
    args = ap.parse_args()
    if args.worker:
        times, check = WORKERS[args.worker](args.table, args.rows, args.reps)
        print(json.dumps({"times": times, "check": check}))
        return
    names = [w for w in WORKERS if not w.endswith("@base") or args.base]
    if args.only:
        names = [w for w in names if w in args.only.split(",")]
    names = [w for w in names if os.path.exists(PEER_PY if w in ("asyncpg", "psycopg") else OUR_PY)]
    results = {w: [] for w in names}
    checks = {}
    for _ in range(args.rounds):
        for name in names:
            python = PEER_PY if name in ("asyncpg", "psycopg") else OUR_PY
            env = dict(os.environ)
            if args.cpus:
                env["BENCH_CPUS"] = args.cpus
            if name.endswith("@base"):
                env["PYTHONPATH"] = args.base
            out = subprocess.run([python, __file__, "--worker", name, "--table", args.table, "--rows",
                                  str(args.rows), "--reps", str(args.reps)],
                                 capture_output=True, text=True, cwd=ROOT, env=env, timeout=600)
            if out.returncode != 0:
                print(f"{name} failed:\n{out.stderr}", file=sys.stderr)
                continue
            answer = json.loads(out.stdout)
            results[name] += answer["times"]
            checks[name] = answer["check"]
    base = statistics.median(t for t, _, _ in results["asyncpg"]) if results.get("asyncpg") else None
    pinned = f", client and server on CPUs {args.cpus}" if args.cpus else ""
    print(f"executemany of {args.rows} INSERTs ({TABLES[args.table]}), {args.rounds} x {args.reps} runs each"
          + pinned)
    print(f"{'contender':11} {'median ms':>10} {'min ms':>8} {'vs asyncpg':>11} {'client CPU':>11} "
          f"{'server CPU':>11}  check")
    first = None
    for name, runs in results.items():
        if not runs:
            continue
        walls = [t for t, _, _ in runs]
        med = statistics.median(walls)
        cpu = statistics.median(c for _, c, _ in runs)
        server = [s for _, _, s in runs if s is not None]
        srv = f"{statistics.median(server) * 1e3:9.1f}ms" if server else f"{'-':>11}"
        ratio = f"{base / med:.2f}x" if base else "-"
        first = first or checks[name]
        same = "same" if checks[name] == first else " ".join(checks[name])
        print(f"{name:11} {med * 1e3:10.1f} {min(walls) * 1e3:8.1f} {ratio:>11} {cpu * 1e3:9.1f}ms {srv}  {same}")


if __name__ == "__main__":
    main()
