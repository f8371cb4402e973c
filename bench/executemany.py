"""executemany of many small INSERTs: _pg.typed_executemany and raza against psycopg 3
and asyncpg (both pipeline their executemany).

Run with `.venv/bin/python bench/executemany.py` once `./dev bench` (or
run.py) has installed the peers into bench/.venv. Each contender runs in its
own process; the contenders take turns for a few rounds, each round a
warm-up and several timed runs; the table shows the median and the spread of
the wall time, and the median of the client's own CPU time (the server's
work is the same for all).

  --rows N     parameter sets per executemany (default 10000)
  --rounds N   turns per contender (default 3)
  --reps N     timed runs per turn (default 5)

The "ret" contenders run executemany(returning=True) of INSERT ... RETURNING
and walk every set's row with nextset().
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
PEER_PY = os.path.join(HERE, ".venv", "bin", "python")
OUR_PY = os.path.join(ROOT, ".venv", "bin", "python")

TABLE = "create temp table em (id int4, name text, score float8)"
CHECK = "select count(*), sum(id), sum(length(name)), sum(score) from em"


def rows(n):
    return [(i, f"name {i}", i * 0.25) for i in range(n)]


def run_pg(n, reps):
    import _pg
    cnx = _pg.connect()
    cnx.query(TABLE)
    data = rows(n)
    times = []
    for _ in range(reps + 1):
        cnx.query("truncate em")
        t0, c0 = time.perf_counter(), time.process_time()
        count = _pg.typed_executemany(cnx, "insert into em values ($1, $2, $3)", data)
        times.append((time.perf_counter() - t0, time.process_time() - c0))
        assert count == n, count
    check = cnx.query(CHECK).getresult()[0]
    return times[1:], [str(v) for v in check]


def run_raza(n, reps):
    import raza
    conn = raza.connect(autocommit=True)
    conn.execute(TABLE)
    data = rows(n)
    times = []
    with conn.cursor() as cur:
        for _ in range(reps + 1):
            cur.execute("truncate em")
            t0, c0 = time.perf_counter(), time.process_time()
            cur.executemany("insert into em values (%s, %s, %s)", data)
            times.append((time.perf_counter() - t0, time.process_time() - c0))
            assert cur.rowcount == n, cur.rowcount
        check = conn.execute(CHECK).fetchone()
    return times[1:], [str(v) for v in check]


RETURNING = "insert into em values (%s, %s, %s) returning id"


def walk_sets(cur):
    """The sum of the ids every set returned: the sets walked with nextset()."""
    total = cur.fetchone()[0]
    while cur.nextset():
        total += cur.fetchone()[0]
    return total


def run_returning(cur, data, n, reps, truncate):
    times = []
    for _ in range(reps + 1):
        truncate()
        t0, c0 = time.perf_counter(), time.process_time()
        cur.executemany(RETURNING, data, returning=True)
        total = walk_sets(cur)
        times.append((time.perf_counter() - t0, time.process_time() - c0))
        assert total == n * (n - 1) // 2, total
    return times[1:]


def run_raza_returning(n, reps):
    import raza
    conn = raza.connect(autocommit=True)
    conn.execute(TABLE)
    with conn.cursor() as cur:
        times = run_returning(cur, rows(n), n, reps, lambda: conn.execute("truncate em"))
        check = conn.execute(CHECK).fetchone()
    return times, [str(v) for v in check]


def run_psycopg_returning(n, reps):
    import psycopg
    cnx = psycopg.connect("", autocommit=True)
    cnx.execute(TABLE)
    with cnx.cursor() as cur:
        times = run_returning(cur, rows(n), n, reps, lambda: cnx.execute("truncate em"))
        check = cnx.execute(CHECK).fetchone()
    return times, [str(v) for v in check]


def run_psycopg(n, reps):
    import psycopg
    cnx = psycopg.connect("", autocommit=True)
    cnx.execute(TABLE)
    data = rows(n)
    times = []
    with cnx.cursor() as cur:
        for _ in range(reps + 1):
            cur.execute("truncate em")
            t0, c0 = time.perf_counter(), time.process_time()
            cur.executemany("insert into em values (%s, %s, %s)", data)
            times.append((time.perf_counter() - t0, time.process_time() - c0))
        check = cnx.execute(CHECK).fetchone()
    return times[1:], [str(v) for v in check]


def run_asyncpg(n, reps):
    import asyncio
    import asyncpg

    async def go():
        cnx = await asyncpg.connect()
        await cnx.execute(TABLE)
        data = rows(n)
        times = []
        for _ in range(reps + 1):
            await cnx.execute("truncate em")
            t0, c0 = time.perf_counter(), time.process_time()
            await cnx.executemany("insert into em values ($1, $2, $3)", data)
            times.append((time.perf_counter() - t0, time.process_time() - c0))
        check = await cnx.fetchrow(CHECK)
        return times[1:], [str(v) for v in check]

    return asyncio.new_event_loop().run_until_complete(go())


CONTENDERS = {"pg": (OUR_PY, run_pg), "raza": (OUR_PY, run_raza), "psycopg": (PEER_PY, run_psycopg),
              "asyncpg": (PEER_PY, run_asyncpg),
              # executemany(returning=True) with INSERT ... RETURNING, every set's row read.
              "raza ret": (OUR_PY, run_raza_returning), "psycopg ret": (PEER_PY, run_psycopg_returning)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--worker")
    args = ap.parse_args()
    if args.worker:
        times, check = CONTENDERS[args.worker][1](args.rows, args.reps)
        print(json.dumps({"times": times, "check": check}))
        return
    results = {name: [] for name in CONTENDERS}
    checks = {}
    for _ in range(args.rounds):
        for name, (python, _) in CONTENDERS.items():
            if not os.path.exists(python):
                continue
            out = subprocess.run([python, __file__, "--worker", name, "--rows", str(args.rows),
                                  "--reps", str(args.reps)], capture_output=True, text=True, cwd=ROOT)
            if out.returncode != 0:
                print(f"{name} failed:\n{out.stderr}", file=sys.stderr)
                continue
            answer = json.loads(out.stdout)
            results[name] += answer["times"]
            checks[name] = answer["check"]
    base = statistics.median(t for t, _ in results["pg"]) if results["pg"] else None
    print(f"executemany of {args.rows} INSERTs (id int4, name text, score float8), "
          f"{args.rounds} x {args.reps} runs each")
    print(f"{'contender':10} {'median ms':>10} {'min ms':>8} {'max ms':>8} {'vs pg':>7} {'client CPU ms':>14}  check")
    for name, pairs in results.items():
        if not pairs:
            continue
        times = [t for t, _ in pairs]
        med = statistics.median(times)
        cpu = statistics.median(c for _, c in pairs)
        ratio = f"{med / base:.2f}x" if base else ""
        print(f"{name:10} {med * 1e3:10.1f} {min(times) * 1e3:8.1f} {max(times) * 1e3:8.1f} {ratio:>7} "
              f"{cpu * 1e3:14.1f}  {' '.join(checks[name])}")


if __name__ == "__main__":
    main()
