"""TypedResult.fetch() against Query.getresult() over the same rows.

Runs the benchmark's fetch statement once per contender and repetition and
prints the medians. Usage: python bench/typed_fetch.py [--setup] [--reps N]
"""

import argparse
import decimal
import statistics
import time

import _pg

import common


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--setup", action="store_true", help="(re)create the fetch table first")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--sql", default=common.FETCH_SQL)
    args = parser.parse_args()
    cnx = _pg.connect()
    if args.setup:
        for statement in common.setup_statements(common.SIZES)[:3]:
            cnx.query(statement)
    query = cnx.query(args.sql)
    typed = _pg.typed_query(cnx, args.sql)

    def getresult_float():
        _pg.set_decimal(None)
        return query.getresult()

    def getresult_decimal():
        # The same values as fetch(): numeric as Decimal.
        _pg.set_decimal(decimal.Decimal)
        return query.getresult()

    assert getresult_decimal() == typed.fetch()
    contenders = {
        "Query.getresult() (numeric as float, the default)": getresult_float,
        "Query.getresult() (numeric as Decimal)": getresult_decimal,
        "TypedResult.fetch()": typed.fetch,
    }
    times = {name: [] for name in contenders}
    for _ in range(args.reps):
        for name, run in contenders.items():
            start = time.perf_counter()
            rows = run()
            times[name].append(time.perf_counter() - start)
            del rows
    medians = {name: statistics.median(t) for name, t in times.items()}
    ours = medians["TypedResult.fetch()"]
    print(f"rows {query.ntuples()}, {args.reps} repetitions, medians:")
    for name, median in medians.items():
        print(f"  {name:52} {median * 1000:8.1f} ms   fetch/this {ours / median:.3f}")


if __name__ == "__main__":
    main()
