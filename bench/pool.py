"""Connection pools under contention: raza.pool against psycopg_pool and asyncpg.

Threads: THREADS threads each make CYCLES cycles of checkout, `select 1`
(fetched), return, through `with pool.connection() as conn:`, on a pool of
SIZE connections opened and filled beforehand (raza's ConnectionPool against
psycopg_pool's).

Asyncio (--asyncio): TASKS tasks of one event loop each make CYCLES such
cycles, through `async with pool.connection() as conn:` for raza's
AsyncConnectionPool and psycopg_pool's, and `async with pool.acquire() as
conn:` for asyncpg's create_pool(), each in the way its documentation shows.
asyncpg runs the statement outside any transaction, raza and psycopg inside
one (BEGIN, select, COMMIT); --autocommit gives the latter two autocommit
connections (kwargs={"autocommit": True}), the same work as asyncpg's.

Each contender runs in a process of its own (raza in .venv, the peers in
bench/.venv, where they are installed on first use); they take turns after a
warm-up round, and the figures are the median of the repetitions, in cycles
per second. Every run's count of rows fetched is checked.

  .venv/bin/python bench/pool.py [--reps N] [--threads N] [--cycles N] [--size N]
  .venv/bin/python bench/pool.py --asyncio [--autocommit] [--reps N] [--tasks N] [--cycles N] [--size N]

The server is the one libpq's defaults reach (or a throwaway one, as for the tests).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PEER_VENV = os.path.join(HERE, ".venv")
PEER_PY = os.path.join(PEER_VENV, "bin", "python")
# Pinned so that figures of different runs compare the same code.
PEER_REQUIREMENTS = ["psycopg[binary]==3.3.10", "psycopg-pool==3.3.3", "asyncpg==0.32.0"]


def run_one(who, threads, cycles, size):
    """One measured run in this process; prints its figures as JSON."""
    if who == "raza":
        from raza.pool import ConnectionPool
    else:
        from psycopg_pool import ConnectionPool

    pool = ConnectionPool("", min_size=size, max_size=size, open=True, timeout=60.0)
    pool.wait(60.0)
    fetched = [0] * threads
    start_line = threading.Barrier(threads + 1)

    def client(i):
        start_line.wait()
        n = 0
        for _ in range(cycles):
            with pool.connection() as conn:
                n += conn.execute("select 1").fetchone()[0]
        fetched[i] = n

    workers = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(threads)]
    for t in workers:
        t.start()
    start_line.wait()
    t0 = time.perf_counter()
    for t in workers:
        t.join(600)
    elapsed = time.perf_counter() - t0
    pool.close()
    print(json.dumps({"seconds": elapsed, "rows": sum(fetched)}))


def run_one_async(who, tasks, cycles, size, autocommit):
    """One measured run of the asyncio case in this process; prints its figures as JSON."""
    import asyncio

    async def raza_pool():
        from raza.pool import AsyncConnectionPool

        pool = AsyncConnectionPool("", min_size=size, max_size=size, timeout=60.0,
                                   kwargs={"autocommit": autocommit})
        await pool.open(wait=True, timeout=60.0)

        async def client():
            n = 0
            for _ in range(cycles):
                async with pool.connection() as conn:
                    cur = await conn.execute("select 1")
                    n += (await cur.fetchone())[0]
            return n

        return pool, client, pool.close

    async def psycopg_pool():
        from psycopg_pool import AsyncConnectionPool

        pool = AsyncConnectionPool("", min_size=size, max_size=size, timeout=60.0, open=False,
                                   kwargs={"autocommit": autocommit})
        await pool.open(wait=True, timeout=60.0)

        async def client():
            n = 0
            for _ in range(cycles):
                async with pool.connection() as conn:
                    cur = await conn.execute("select 1")
                    n += (await cur.fetchone())[0]
            return n

        return pool, client, pool.close

    async def asyncpg_pool():
        import asyncpg

        pool = await asyncpg.create_pool(min_size=size, max_size=size)

        async def client():
            n = 0
            for _ in range(cycles):
                async with pool.acquire() as conn:
                    n += await conn.fetchval("select 1")
            return n

        return pool, client, pool.close

    async def main():
        make = {"raza": raza_pool, "psycopg_pool": psycopg_pool, "asyncpg": asyncpg_pool}[who]
        _, client, close = await make()
        t0 = time.perf_counter()
        fetched = await asyncio.wait_for(asyncio.gather(*[client() for _ in range(tasks)]), 600)
        elapsed = time.perf_counter() - t0
        await close()
        print(json.dumps({"seconds": elapsed, "rows": sum(fetched)}))

    asyncio.run(main())


def setup_peer():
    if not os.path.exists(PEER_PY):
        base = getattr(sys, "_base_executable", None) or sys.executable
        subprocess.run([base, "-m", "venv", PEER_VENV], check=True, timeout=300)
    probe = subprocess.run([PEER_PY, "-c", "import psycopg_pool, asyncpg"], capture_output=True, timeout=60)
    if probe.returncode != 0:
        print("installing psycopg, psycopg_pool and asyncpg into bench/.venv", flush=True)
        subprocess.run([PEER_PY, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                        *PEER_REQUIREMENTS], check=True, timeout=600)


def measure(who, args):
    py = sys.executable if who == "raza" else PEER_PY
    cmd = [py, os.path.abspath(__file__), "--run", who, "--threads", str(args.threads),
           "--tasks", str(args.tasks), "--cycles", str(args.cycles), "--size", str(args.size)]
    if args.asyncio:
        cmd.append("--asyncio")
    if args.autocommit:
        cmd.append("--autocommit")
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=900)
    if out.returncode != 0:
        sys.exit(f"{who} failed:\n{out.stderr}")
    result = json.loads(out.stdout.strip().splitlines()[-1])
    expected = (args.tasks if args.asyncio else args.threads) * args.cycles
    if result["rows"] != expected:
        sys.exit(f"{who} fetched {result['rows']} rows instead of {expected}")
    return expected / result["seconds"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--run", help=argparse.SUPPRESS)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--asyncio", action="store_true", help="the asyncio pools")
    ap.add_argument("--autocommit", action="store_true",
                    help="asyncio: raza's and psycopg's connections in autocommit mode")
    ap.add_argument("--threads", type=int, default=20)
    ap.add_argument("--tasks", type=int, default=200)
    ap.add_argument("--cycles", type=int, default=500)
    ap.add_argument("--size", type=int, default=10)
    args = ap.parse_args()
    if args.run:
        if args.asyncio:
            run_one_async(args.run, args.tasks, args.cycles, args.size, args.autocommit)
        else:
            run_one(args.run, args.threads, args.cycles, args.size)
        return

    sys.path.insert(0, os.path.join(ROOT, "scripts"))
    import pgserver

    print(f"PostgreSQL: {pgserver.ensure_server()}")
    setup_peer()
    contenders = ("raza", "asyncpg", "psycopg_pool") if args.asyncio else ("raza", "psycopg_pool")
    for who in contenders:  # warm-up: caches, the server's first connections
        measure(who, args)
    rates = {who: [] for who in contenders}
    for _ in range(args.reps):
        for who in contenders:
            rates[who].append(measure(who, args))
    clients = f"{args.tasks} asyncio tasks" if args.asyncio else f"{args.threads} threads"
    if args.asyncio and args.autocommit:
        clients += " (raza and psycopg in autocommit)"
    print(f"{clients} x {args.cycles} cycles (checkout, select 1, return), "
          f"pool of {args.size}, median of {args.reps}")
    for who in contenders:
        r = rates[who]
        print(f"  {who:13s} {statistics.median(r):9.0f} cycles/s  (min {min(r):.0f}, max {max(r):.0f})")
    for peer in contenders[1:]:
        ratio = statistics.median(rates["raza"]) / statistics.median(rates[peer])
        print(f"  raza.pool / {peer}: {ratio:.2f}x")


if __name__ == "__main__":
    main()
