"""Conversion cost per value of getresult(), dictresult() and named-tuple rows.

One-column selects of N rows per type (the row tuple included), then the
fetch mix, then the array columns; each figure is the median of the
repetitions of the retrieval call alone (the statement runs once, outside
the clock). Usage: python bench/per_value.py [--rows N] [--reps N]
"""

import argparse
import collections
import decimal
import gc
import statistics
import time

import _pg

COLUMNS = {
    "int4": "g::int4",
    "int8": "g::int8 * 1000003",
    "float8": "g / 7.0::float8",
    "numeric": "(((g * 37) % 100000 - 50000) / 100.0)::numeric(12, 2)",
    "text": "substr(md5(g::text) || md5((g + 1)::text), 1, 10 + g % 31)",
    "bool": "g % 3 = 0",
    "bytea": "decode(substr(md5(g::text), 1, 32), 'hex')",
}
ARRAYS = {
    "int4[10]": "array(select g * 10 + k - 5000 from generate_series(0, 9) k)",
    "text[5]": "array(select substr(md5((g * 5 + k)::text), 1, 4 + k * 2)"
               " || case when k = 4 and g % 10 = 0 then ' \"q\", \\' else '' end"
               " from generate_series(0, 4) k)",
}


def timed(call, reps):
    times = []
    for _ in range(reps):
        gc.collect()
        start = time.perf_counter()
        rows = call()
        times.append(time.perf_counter() - start)
        del rows
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--reps", type=int, default=7)
    args = ap.parse_args()
    _pg.set_decimal(decimal.Decimal)
    cnx = _pg.connect()
    n = args.rows
    gen = f"from generate_series(1, {n}) g"
    print(f"{n:,} rows, median of {args.reps}; ns per value, the row included")
    for name, expr in COLUMNS.items():
        q = cnx.query(f"select {expr} {gen}")
        t = timed(q.getresult, args.reps)
        print(f"  {name:10} {t / n * 1e9:7.1f} ns")
    mix = ", ".join(f"{e} as {k}" for k, e in COLUMNS.items())
    q = cnx.query(f"select {mix} {gen}")
    ncols = len(COLUMNS)
    fields = q.listfields()
    Row = collections.namedtuple("Row", fields)
    t_get = timed(q.getresult, args.reps)
    t_dict = timed(q.dictresult, args.reps)
    t_make = timed(lambda: list(map(Row._make, q.getresult())), args.reps)
    print(f"  mix getresult  {t_get * 1e3:7.1f} ms  {t_get / n / ncols * 1e9:6.1f} ns a value")
    print(f"  mix dictresult {t_dict * 1e3:7.1f} ms  x{t_dict / t_get:.2f} of getresult")
    print(f"  mix named rows by Row._make over getresult() {t_make * 1e3:7.1f} ms  x{t_make / t_get:.2f}")
    if hasattr(q, "tupleresult"):
        t_tuple = timed(lambda: q.tupleresult(Row), args.reps)
        print(f"  mix named rows by tupleresult(Row) {t_tuple * 1e3:7.1f} ms  x{t_tuple / t_get:.2f}")
    for name, expr in ARRAYS.items():
        q = cnx.query(f"select {expr} {gen}")
        t = timed(q.getresult, args.reps)
        print(f"  {name:10} {t / n * 1e9:7.1f} ns a value")


if __name__ == "__main__":
    main()
