"""Instruction profile of one of our operations under callgrind.

  .venv/bin/python bench/profile.py fetch|dicts|arrays|load|roundtrip|parse_array|parse_hstore
      [--rows N] [--top K]

Builds the module as the release build does but with debug symbols (in
build-profile/), then runs the operation once under valgrind's callgrind tool,
counting only the instructions spent inside the operation (the module call
and everything below it), and prints the functions with the most
instructions, inclusive and exclusive. Instruction counts are stable on a
busy machine, so before/after figures of a change compare well. The tables
must exist: run bench/run.py once (even with --quick) first.
"""

import argparse
import decimal
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.join(ROOT, "build-profile")
sys.path.insert(0, HERE)

import common  # noqa: E402

# The module functions under which instructions are counted.
ENTRY = {
    "fetch": "*queryGetResult*", "dicts": "*queryDictResult*", "arrays": "*queryGetResult*",
    "load": "*connInsertTable*", "roundtrip": "*connQuery*,*queryGetResult*",
    "parse_array": "*pgCastArray*", "parse_hstore": "*pgCastHStore*",
}


def operation(kind, rows):
    import _pg
    _pg.set_decimal(decimal.Decimal)
    cnx = _pg.connect()
    if kind in ("fetch", "dicts", "arrays"):
        sql = common.FETCH_SQL if kind != "arrays" else common.ARRAY_SQL
        q = cnx.query(f"{sql} limit {rows}")
        return lambda: q.getresult() if kind != "dicts" else q.dictresult()
    if kind == "load":
        table = common.load_table("profile")
        for sql in common.load_table_statements(table):
            cnx.query(sql)
        data = common.load_rows(rows)
        return lambda: cnx.inserttable(table, data)
    if kind == "roundtrip":
        sql = common.ROUNDTRIP_SQL.format("$1")
        return lambda: [cnx.query(sql, (i,)).getresult() for i in range(1, rows + 1)]
    if kind == "parse_array":
        text = common.array_literal(common.parse_array_data())
        return lambda: _pg.cast_array(text)
    text = common.hstore_literal(common.parse_hstore_data())
    return lambda: _pg.cast_hstore(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=sorted(ENTRY))
    ap.add_argument("--rows", type=int, default=20_000)
    ap.add_argument("--top", type=int, default=25)
    args = ap.parse_args()
    if os.environ.get("BENCH_PROFILE_CHILD"):
        operation(args.kind, args.rows)()
        return
    out = os.path.join(HERE, "results", f"callgrind.{args.kind}.out")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    # The release build, optimised the same way, but with symbols kept.
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
                    "-DCMAKE_CXX_FLAGS=-g", f"-DPython_EXECUTABLE={sys.executable}"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j", str(os.cpu_count() or 2)], check=True,
                   stdout=subprocess.DEVNULL)
    env = dict(os.environ, BENCH_PROFILE_CHILD="1", PYTHONPATH=BUILD)
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                    *(f"--toggle-collect={e}" for e in ENTRY[args.kind].split(",")), "--quiet",
                    sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env=env, check=True)
    for inclusive in ("yes", "no"):
        print(f"\n--- {'inclusive' if inclusive == 'yes' else 'exclusive'} instructions ---")
        ann = subprocess.run(["callgrind_annotate", f"--inclusive={inclusive}", out],
                             capture_output=True, text=True).stdout
        lines = ann.splitlines()
        start = next((i for i, l in enumerate(lines) if "file:function" in l), 0)
        total = next((l for l in lines if "PROGRAM TOTALS" in l), "")
        print(total.strip())
        body = [l for l in lines[start + 2:] if l.strip() and "(100.0%)" not in l]
        print(lines[start])
        for line in body[:args.top]:
            print(line[:160])
    print(f"\nfull profile: {out} (callgrind_annotate, kcachegrind)")


if __name__ == "__main__":
    main()
