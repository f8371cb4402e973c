"""A small program over the classic interface, checked by mypy --strict and pyright.

Run it against any server libpq's defaults reach: python examples/typed_example.py
"""

from __future__ import annotations

import sys

import pg


def totals(cnx: pg.Connection) -> dict[str, int]:
    """Load a few rows into a temporary table and sum them by name."""
    cnx.query("create temporary table sales (name text, amount int)")
    cnx.inserttable("sales", [("ann", 3), ("bob", 4), ("ann", 5)])
    query = cnx.query("select name, sum(amount)::int as total from sales group by name order by name")
    assert isinstance(query, pg.Query)
    return {row[0]: row[1] for row in query.getresult()}


def main(argv: list[str]) -> int:
    dsn = argv[1] if len(argv) > 1 else None
    try:
        cnx = pg.connect(dsn, application_name="typed example")
    except pg.Error as error:
        print(f"cannot connect: {error}", file=sys.stderr)
        return 1
    try:
        for name, total in totals(cnx).items():
            print(f"{name}: {total}")
        try:
            cnx.query("select 1/0")
        except pg.DataError as error:
            print(f"error {error.sqlstate}")
    finally:
        cnx.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
