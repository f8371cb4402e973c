"""A small program over raza, the DB-API interface, checked by mypy --strict and pyright.

Run it against any server libpq's defaults reach: python examples/typed_raza.py [DSN]
"""

from __future__ import annotations

import datetime
import decimal
import sys
from collections.abc import Iterator
from typing import Any, Optional

import raza
from raza.rows import dict_row, namedtuple_row


def load(conn: raza.Connection) -> int:
    """Creates a temporary table and fills it three ways: executemany, COPY, one insert."""
    inserted = 0  # a transaction() block swallows a Rollback raised in it
    with conn.transaction():
        conn.execute(
            "create temporary table orders (id int primary key, customer text, amount numeric, placed date)"
        )
        cur = conn.cursor()
        cur.executemany(
            "insert into orders values (%s, %s, %s, %s)",
            [(1, "ann", decimal.Decimal("3.50"), datetime.date(2024, 1, 2)),
             (2, "bob", decimal.Decimal("4.25"), datetime.date(2024, 1, 3))],
        )
        inserted = cur.rowcount
        with cur.copy("copy orders from stdin") as cp:
            cp.write_row((3, "ann", decimal.Decimal("5"), datetime.date(2024, 2, 1)))
        conn.execute("insert into orders values (%(id)s, %(who)s, %(amount)s, %(day)s)",
                     {"id": 4, "who": "cy", "amount": 1, "day": datetime.date(2024, 2, 2)})
    return inserted + 2


def totals(conn: raza.Connection) -> dict[str, decimal.Decimal]:
    cur = conn.cursor(row_factory=dict_row)
    cur.execute("select customer, sum(amount) as total from orders group by customer order by customer")
    result: dict[str, decimal.Decimal] = {}
    for row in cur.fetchall():
        result[str(row["customer"])] = decimal.Decimal(row["total"])
    return result


def recent(conn: raza.Connection, since: datetime.date) -> Iterator[tuple[int, str]]:
    """The orders placed since a day, read in batches through a named cursor."""
    cur = conn.cursor("recent", row_factory=namedtuple_row)
    cur.itersize = 100
    cur.execute("select id, customer from orders where placed >= %s order by id", (since,))
    try:
        for row in cur:
            yield int(row.id), str(row.customer)
    finally:
        cur.close()


def describe(cur: raza.Cursor) -> list[str]:
    if cur.description is None:
        return []
    return [f"{col.name}:{'number' if col.type_code == raza.NUMBER else 'other'}" for col in cur.description]


def first_value(conn: raza.Connection, sql: str, params: Optional[tuple[Any, ...]] = None) -> Any:
    row = conn.execute(sql, params).fetchone()
    return None if row is None else row[0]


def main(argv: list[str]) -> int:
    dsn = argv[1] if len(argv) > 1 else None
    try:
        conn = raza.connect(dsn, application_name="typed raza example")
    except raza.OperationalError as error:
        print(f"cannot connect: {error}", file=sys.stderr)
        return 1
    with conn:
        print(f"loaded {load(conn)} orders")
        for name, total in totals(conn).items():
            print(f"{name}: {total}")
        print(list(recent(conn, datetime.date(2024, 2, 1))))
        print(describe(conn.execute("select id, customer from orders limit 0")))
        print(first_value(conn, "select substr(%s, %s)", ("typed", 2)))
        try:
            conn.execute("insert into orders values (1, 'dup', 0, null)")
        except raza.IntegrityError as error:
            print(f"error {error.sqlstate}")
            conn.rollback()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
