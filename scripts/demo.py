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
