"""The postgresql+kestrune dialect against SQLAlchemy's psycopg and psycopg2 dialects.

The same engine work for each dialect, with each dialect's default settings:

  orm_insert   ORM bulk insert: Session.add_all() of 100,000 new objects with
               server-generated keys, flush and commit (insertmanyvalues with
               RETURNING, since the ORM needs the keys back)
  orm_select   Session.scalars(select(Row)).all() of 100,000 rows of the fetch
               table's shape (int4, int8, float8, numeric, text, bool, bytea)
  read_sql     pandas.read_sql() of that fetch table into a DataFrame

Run with `.venv/bin/python bench/sqlalchemy.py` (`./dev test-sqlalchemy`
installs SQLAlchemy and pandas into .venv). The peers run in bench/.venv,
which gets SQLAlchemy, pandas and the peer drivers from requirements.txt on
first use, as bench/run.py does. Every measurement is a fresh process that
warms up on a small batch first; the contenders take turns (A B C A B C ...)
and the table shows the median of the repetitions and the spread.

  --reps N     repetitions (default 5)
  --rows N     rows per task (default 100,000)
  --only A,B   tasks to run (orm_insert, orm_select, read_sql)
  --save       write the table to bench/SQLALCHEMY.md (with the date and versions)
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# This file's name would shadow the sqlalchemy package from its own folder.
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != HERE]
ROOT = os.path.dirname(HERE)
OURS_PY = os.path.join(ROOT, ".venv", "bin", "python")
PEER_PY = os.path.join(HERE, ".venv", "bin", "python")

DIALECTS = {"kestrune": "postgresql+kestrune", "psycopg": "postgresql+psycopg",
            "psycopg2": "postgresql+psycopg2"}
TASKS = ("orm_insert", "orm_select", "read_sql")
FETCH_TABLE = "bench_sqla_fetch"
INSERT_TABLE = "bench_sqla_items_{}"


def say(*args):
    print(*args, flush=True)


# ---------------------------------------------------------------- worker

def _url(driver):
    """A URL for libpq's defaults and the PG* variables, as the other benchmarks use."""
    from sqlalchemy.engine import URL

    query = {}
    if os.environ.get("PGHOST"):
        query["host"] = os.environ["PGHOST"]
    return URL.create(DIALECTS[driver], database=os.environ.get("PGDATABASE") or None,
                      port=int(os.environ["PGPORT"]) if os.environ.get("PGPORT") else None,
                      query=query)


def _models(driver):
    import sqlalchemy as sa
    from sqlalchemy import orm

    class Base(orm.DeclarativeBase):
        pass

    class Item(Base):
        __tablename__ = INSERT_TABLE.format(driver)
        id = sa.Column(sa.BigInteger, sa.Identity(), primary_key=True)
        name = sa.Column(sa.Text, nullable=False)
        score = sa.Column(sa.Float, nullable=False)
        note = sa.Column(sa.Text)

    class FetchRow(Base):
        __tablename__ = FETCH_TABLE
        i4 = sa.Column(sa.Integer, primary_key=True)
        i8 = sa.Column(sa.BigInteger)
        f8 = sa.Column(sa.Float)
        num = sa.Column(sa.Numeric(14, 3))
        txt = sa.Column(sa.Text)
        flag = sa.Column(sa.Boolean)
        bin = sa.Column(sa.LargeBinary)

    return Item, FetchRow


def _orm_insert(engine, Item, n):
    from sqlalchemy import orm

    Item.__table__.drop(engine, checkfirst=True)
    Item.__table__.create(engine)
    objects = [Item(name=f"name {i} {'x' * (i % 23)}", score=i * 0.37 - 1000.0,
                    note=None if i % 3 == 0 else f"note-{i % 1000}") for i in range(n)]
    # The keys stay loaded after the commit: the checksum reads them.
    with orm.Session(engine, expire_on_commit=False) as session:
        started = time.perf_counter()
        session.add_all(objects)
        session.commit()
        elapsed = time.perf_counter() - started
        check = sum(o.id for o in objects)
    return elapsed, [n, check]


def _orm_select(engine, FetchRow, n):
    import sqlalchemy as sa
    from sqlalchemy import orm

    with orm.Session(engine) as session:
        stmt = sa.select(FetchRow).where(FetchRow.i4 <= n).order_by(FetchRow.i4)
        started = time.perf_counter()
        rows = session.scalars(stmt).all()
        elapsed = time.perf_counter() - started
        check = [len(rows), sum(r.i8 for r in rows), str(sum(r.num for r in rows)),
                 sum(len(r.txt) + len(r.bin) + r.flag for r in rows)]
    return elapsed, check


def _read_sql(engine, n):
    import pandas as pd

    sql = f"select i4, i8, f8, num, txt, flag, bin from {FETCH_TABLE} where i4 <= {n} order by i4"
    started = time.perf_counter()
    frame = pd.read_sql(sql, engine)
    elapsed = time.perf_counter() - started
    return elapsed, [len(frame), int(frame["i8"].sum()), int(frame["flag"].sum())]


def worker(driver, task, n):
    import sqlalchemy as sa

    if driver == "kestrune":
        # Also when the package was not installed with its entry point.
        from sqlalchemy.dialects import registry
        registry.register("postgresql.kestrune", "kestrune_sqlalchemy.dialect", "Dialect")
    engine = sa.create_engine(_url(driver))
    Item, FetchRow = _models(driver)
    if task == "orm_insert":
        _orm_insert(engine, Item, min(n, 2000))  # warm-up: compiled and cached
        elapsed, check = _orm_insert(engine, Item, n)
        Item.__table__.drop(engine)
    elif task == "orm_select":
        _orm_select(engine, FetchRow, min(n, 2000))
        elapsed, check = _orm_select(engine, FetchRow, n)
    else:
        _read_sql(engine, min(n, 2000))
        elapsed, check = _read_sql(engine, n)
    engine.dispose()
    import pandas
    print(json.dumps({"sec": elapsed, "check": check, "sqlalchemy": sa.__version__,
                      "pandas": pandas.__version__}))


# ---------------------------------------------------------------- coordinator

def setup_peer_venv():
    """bench/.venv as bench/run.py makes it (its requirements include SQLAlchemy and pandas)."""
    sys.path.insert(0, HERE)
    import run

    run.setup_peer_venv()


def setup_fetch_table(n):
    import _pg

    sys.path.insert(0, HERE)
    from common import fetch_table_statements

    cnx = _pg.connect()
    try:
        for stmt in fetch_table_statements(n, FETCH_TABLE) + [f"analyze {FETCH_TABLE}"]:
            cnx.query(stmt)
    finally:
        cnx.close()


def drop_fetch_table():
    import _pg

    cnx = _pg.connect()
    try:
        cnx.query(f"drop table if exists {FETCH_TABLE}")
    finally:
        cnx.close()


def measure(driver, task, n):
    py = OURS_PY if driver == "kestrune" else PEER_PY
    out = subprocess.run([py, os.path.abspath(__file__), "--worker", driver, task, str(n)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        say(f"  {driver} {task} failed:\n{out.stderr[-2000:]}")
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--only", default=",".join(TASKS))
    ap.add_argument("--save", action="store_true")
    ap.add_argument("--worker", nargs=3, metavar=("DRIVER", "TASK", "ROWS"))
    args = ap.parse_args()
    if args.worker:
        driver, task, n = args.worker
        worker(driver, task, int(n))
        return

    setup_peer_venv()
    sys.path.insert(0, os.path.join(ROOT, "scripts"))
    import pgserver

    pgserver.ensure_server()
    setup_fetch_table(args.rows)
    tasks = [t for t in args.only.split(",") if t]
    results = {}
    for task in tasks:
        say(f"{task}: {args.reps} rounds of {', '.join(DIALECTS)}")
        samples = {d: [] for d in DIALECTS}
        checks = {}
        versions = set()
        for _ in range(args.reps):
            for driver in DIALECTS:
                answer = measure(driver, task, args.rows)
                if answer:
                    samples[driver].append(answer["sec"])
                    checks.setdefault(driver, answer["check"])
                    versions.add((answer["sqlalchemy"], answer["pandas"]))
        if len(versions) > 1:
            say(f"  WARNING: the contenders ran different SQLAlchemy/pandas versions: {versions}")
        reference = checks.get("kestrune")
        for driver, check in checks.items():
            if check != reference:
                say(f"  WARNING: {driver}'s data differs: {check} != {reference}")
        results[task] = samples
    drop_fetch_table()
    say("")
    say(f"{'task':<12} {'dialect':<10} {'median':>10} {'min':>10} {'max':>10} {'vs ours':>8}")
    table = []
    for task, samples in results.items():
        ours = statistics.median(samples["kestrune"]) if samples["kestrune"] else None
        for driver, secs in samples.items():
            if not secs:
                say(f"{task:<12} {driver:<10} {'failed':>10}")
                continue
            med = statistics.median(secs)
            ratio = f"{med / ours:.2f}x" if ours else "-"
            say(f"{task:<12} {driver:<10} {med * 1000:>8.0f}ms {min(secs) * 1000:>8.0f}ms "
                f"{max(secs) * 1000:>8.0f}ms {ratio:>8}")
            table.append(f"| {task} | {driver} | {med * 1000:.0f} | {min(secs) * 1000:.0f} | "
                         f"{max(secs) * 1000:.0f} | {ratio} |")
    if args.save:
        save(args, table, versions)


def save(args, table, versions):
    import datetime
    import platform

    sa_version, pd_version = sorted(versions)[0] if versions else ("?", "?")
    lines = [
        "# SQLAlchemy dialects: postgresql+kestrune, +psycopg, +psycopg2",
        "",
        f"`bench/sqlalchemy.py --reps {args.reps} --rows {args.rows}` on "
        f"{datetime.date.today().isoformat()}, {platform.machine()} with {os.cpu_count()} cores "
        f"(shared with other work: read the medians), SQLAlchemy {sa_version}, pandas {pd_version}. "
        "Milliseconds per task; each figure is one fresh process after a warm-up, "
        "the contenders taking turns.",
        "",
        "| task | dialect | median | min | max | vs ours |",
        "| --- | --- | ---: | ---: | ---: | ---: |",
        *table,
        "",
    ]
    with open(os.path.join(HERE, "SQLALCHEMY.md"), "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
