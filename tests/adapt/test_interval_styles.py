"""A timedelta means the same interval whatever the session's IntervalStyle,
sent as a parameter, as an array element or in a COPY row."""

import datetime as dt
from decimal import Decimal

import pytest

import _pg

TD = dt.timedelta

STYLES = ["postgres", "postgres_verbose", "sql_standard", "iso_8601"]

DELTAS = [
    TD(seconds=-0.5),
    TD(microseconds=-1),
    TD(days=-1),
    TD(days=-3, hours=5),
    TD(days=-400, microseconds=7),
    TD(days=1, microseconds=-1),
    TD(hours=-25, minutes=-1),
    TD(0),
    TD(seconds=1),
    TD(days=2, seconds=3, microseconds=250000),
    TD.min,
    TD.max,
]


def epoch(delta):
    return Decimal(delta.days * 86400 + delta.seconds) + Decimal(delta.microseconds).scaleb(-6)


@pytest.fixture
def intervals(cnx):
    cnx.query("create temp table iv (n int, v interval, a interval[])")
    return cnx


@pytest.mark.parametrize("style", STYLES)
def test_timedeltas_are_stored_unchanged_under_every_style(intervals, style):
    cnx = intervals
    _pg.typed_query(cnx, f"set intervalstyle = {style}")
    rows = [(n, delta, [delta, None]) for n, delta in enumerate(DELTAS)]
    _pg.typed_executemany(cnx, "insert into iv values ($1, $2, $3)", rows[::2])
    for row in rows[1::2]:
        _pg.typed_execute(cnx, "insert into iv values ($1, $2, $3)", row)
    src = cnx.source()
    src.execute("copy iv from stdin")
    src.putdata(_pg.copy_format_rows([(n + 100, delta, array) for n, delta, array in rows]))
    src.putdata(None)
    # The seconds the server holds, read without the interval's text.
    seconds = _pg.typed_query(cnx, "select n, extract(epoch from v), extract(epoch from a[1]) from iv order by n").fetch()
    exact = [(n, epoch(delta), epoch(delta)) for n, delta, _ in rows]
    assert seconds == exact + [(n + 100, s, a) for n, s, a in exact]
    _pg.typed_query(cnx, "set intervalstyle = postgres")
    got = _pg.typed_query(cnx, "select n, v, a from iv order by n").fetch()
    expected = [(n, delta, [delta, None]) for n, delta, _ in rows]
    assert got == sorted(expected + [(n + 100, d, a) for n, d, a in expected])
