"""A short tour of _pg against a real PostgreSQL server."""

import decimal
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

import _pg  # noqa: E402
import pgserver  # noqa: E402

print(f"_pg {_pg.version}, using {pgserver.ensure_server()}")
cnx = _pg.connect()
print(f"connected to {cnx.db} on {cnx.host}:{cnx.port} as {cnx.user}, server {cnx.server_version}")

cnx.query("create temporary table fruit (id int primary key, name text, price numeric, tags text[])")
cnx.inserttable("fruit", [
    (1, "apple", "0.40", "{red,crisp}"),
    (2, "banana", "0.25", "{yellow}"),
    (3, "cherry", None, "{red,\"very small\"}"),
])
print("inserted one row:", cnx.query("insert into fruit values ($1, $2, $3, $4)",
                                     (4, "durian", "7.5", "{spiky}")))

_pg.set_decimal(decimal.Decimal)
query = cnx.query("select id, name, price, tags from fruit where id >= $1 order by id", (2,))
print("rows as tuples:", query.getresult())
print("rows as dicts: ", query.dictresult()[0])
print()
print(query)
cnx.close()

# The same server through raza, the DB-API 2.0 driver: typed parameters both
# ways, transactions, a server-side cursor and COPY.
import datetime  # noqa: E402
import uuid  # noqa: E402

import raza  # noqa: E402
from raza.rows import dict_row  # noqa: E402

print()
with raza.connect() as conn:
    cur = conn.cursor()
    cur.execute("create temporary table visit (id uuid, at timestamptz, pages int[], meta jsonb)")
    cur.executemany(
        "insert into visit values (%s, %s, %s, %s)",
        [(uuid.uuid4(), datetime.datetime(2026, 12, 23, 9, k, tzinfo=datetime.timezone.utc),
          list(range(k)), raza.Json({"k": k})) for k in range(1, 6)])
    print("executemany stored", cur.rowcount, "rows")
    cur.execute("select at, pages, meta from visit where meta->>'k' = %(k)s", {"k": "3"})
    print("typed row:", cur.fetchone())
    with conn.cursor(row_factory=dict_row) as dc:
        dc.execute("select count(*) as n, max(cardinality(pages)) as most from visit")
        print("as a dict:", dc.fetchone())
    with conn.cursor(name="walk") as named:
        named.itersize = 2
        named.execute("select g from generate_series(1, 5) g")
        print("server-side cursor:", [g for (g,) in named])
    with cur.copy("copy (select id, meta from visit order by meta->>'k' limit 2) to stdout") as copy:
        print("COPY out:", [row for row in copy.rows()])
