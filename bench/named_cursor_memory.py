"""Peak memory of a raza named cursor iterating 1,000,000 rows.

Usage: python bench/named_cursor_memory.py [--rows N] [--itersize N] [--client | --stream]

Reports the process's peak resident set (getrusage, which counts libpq's
buffers too) before and after the iteration, and tracemalloc's peak of the
Python allocations made during it. --client runs the same statement through a
client-side cursor (the whole result in memory), for comparison; --stream
through cursor.stream() (libpq's single-row mode).
"""

import argparse
import resource
import time
import tracemalloc

import raza

SQL = "select g, md5(g::text), g * 0.5::float8 from generate_series(1, %s) g"


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024  # kB on Linux


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--itersize", type=int, default=2000)
    ap.add_argument("--client", action="store_true")
    ap.add_argument("--stream", action="store_true")
    args = ap.parse_args()
    conn = raza.connect()
    before = peak_rss_mb()
    tracemalloc.start()
    t0 = time.perf_counter()
    named = not (args.client or args.stream)
    cur = conn.cursor("big") if named else conn.cursor()
    if named:
        cur.itersize = args.itersize
    if args.stream:
        rows = cur.stream(SQL, (args.rows,))
    else:
        cur.execute(SQL, (args.rows,))
        rows = cur
    n = total = 0
    for g, h, f in rows:
        n += 1
        total += g
    elapsed = time.perf_counter() - t0
    _, traced_peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    after = peak_rss_mb()
    assert n == args.rows and total == args.rows * (args.rows + 1) // 2
    kind = ("client cursor" if args.client else "stream()" if args.stream
            else f"named cursor, itersize {args.itersize}")
    print(f"{n:,} rows through a {kind} in {elapsed:.2f} s")
    print(f"  peak RSS of the process: {before:.1f} MB before, {after:.1f} MB after "
          f"(+{after - before:.1f} MB)")
    print(f"  tracemalloc peak during the iteration: {traced_peak / 2**20:.1f} MB")
    conn.close()


if __name__ == "__main__":
    main()
