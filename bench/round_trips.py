"""Round trips of small typed statements: _pg.typed_execute of `select 1` and of
`select $1` with an int parameter, N times on one connection; the wall time
per call (median of several runs) shows the cost of the call's path into libpq.

  .venv/bin/python bench/round_trips.py [--calls N] [--runs N]
"""

import argparse
import statistics
import time

import _pg


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=20_000)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    cnx = _pg.connect()
    execute = _pg.typed_execute
    for label, sql, params in (("select 1", "select 1", None), ("select $1", "select $1", (7,))):
        times = []
        for _ in range(args.runs + 1):
            t0 = time.perf_counter()
            for _ in range(args.calls):
                execute(cnx, sql, params)
            times.append(time.perf_counter() - t0)
        times = times[1:]
        med = statistics.median(times)
        print(f"{label:10} {args.calls} calls: median {med * 1e3:8.1f} ms"
              f" ({med / args.calls * 1e6:5.1f} us/call), min {min(times) * 1e3:8.1f} ms")


if __name__ == "__main__":
    main()
