"""The core's Stream (single-row mode), and the functions that keep every result
of a text or of a pipeline: what they hand out, and their refusals."""

import threading

import pytest

import _pg


def test_a_stream_holds_one_row_at_a_time(cnx):
    stream = _pg.start_stream(cnx, "select generate_series(1, $1)", [100_000])
    sizes = set()
    count = 0
    while (res := stream.next()) is not None:
        sizes.add(res.ntuples)
        count += res.ntuples
    # One row per result, then the statement's own last result without rows.
    assert count == 100_000 and sizes == {0, 1} and stream.done
    assert stream.next() is None


def test_stepping_a_stream_without_waiting(cnx):
    stream = _pg.start_stream(cnx, "select 1 union all select 2")
    with pytest.raises(_pg.ProgrammingError, match="step"):
        stream.take()  # nothing is sent before the first step
    got = []
    while not stream.done:
        while stream.step():
            pass  # a busy wait is enough for a test
        res = stream.take()
        if res is not None:
            got.extend(res.fetch(0, None))
    assert got == [(1,), (2,)]


@pytest.mark.parametrize("cancel", [True, False])
def test_closing_a_stream_early_leaves_the_connection_idle(cnx, cancel):
    stream = _pg.start_stream(cnx, "select generate_series(1, 10000000)")
    assert stream.next().fetch(0, None) == [(1,)]
    stream.close(cancel)
    assert stream.done and stream.next() is None
    assert cnx.transaction() == _pg.TRANS_IDLE
    assert _pg.typed_execute(cnx, "select 5").fetch(0, None) == [(5,)]


def test_a_failed_stream_raises_once(cnx):
    stream = _pg.start_stream(cnx, "select 1 / (2 - g) from generate_series(1, 3) g")
    assert stream.next().fetch(0, None) == [(1,)]
    with pytest.raises(_pg.DataError) as info:
        while stream.next() is not None:
            pass
    assert info.value.sqlstate == "22012"
    assert stream.next() is None and stream.done


def test_stream_refusals(cnx):
    with pytest.raises(TypeError):
        _pg.start_stream("not a connection", "select 1")
    with pytest.raises(TypeError):
        _pg.start_stream(cnx, 42)
    with pytest.raises(_pg.NotSupportedError):
        _pg.start_stream(cnx, "copy (select 1) to stdout")
    with pytest.raises(ValueError):
        _pg.start_stream(cnx, "select '\0'")
    stream = _pg.start_stream(cnx, "select 1")
    with pytest.raises(TypeError):
        stream.end()
    with pytest.raises(TypeError):
        stream.close(True, False)
    cnx.close()
    for call in (stream.next, stream.step, stream.take, lambda: stream.end(True), lambda: stream.close(True)):
        with pytest.raises(TypeError, match="not valid"):
            call()


def test_a_stream_shared_by_threads_hands_each_row_out_once(cnx):
    stream = _pg.start_stream(cnx, "select generate_series(1, 20000)")
    got = []
    lock = threading.Lock()

    def take():
        while (res := stream.next()) is not None:
            rows = res.fetch(0, None)
            with lock:
                got.extend(rows)

    threads = [threading.Thread(target=take) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert sorted(v for (v,) in got) == list(range(1, 20001))


def test_query_all_and_executemany_results(cnx):
    results = _pg.typed_query_all(cnx, "select 1; select 'a;b'; create temp table qa (n int8)")
    assert [r.command_status for r in results] == ["SELECT 1", "SELECT 1", "CREATE TABLE"]
    assert [r.fetch(0, None) for r in results[:2]] == [[(1,)], [("a;b",)]]
    with pytest.raises(ValueError, match="Empty query"):
        _pg.typed_query_all(cnx, "; ;")
    # Sets of other types prepare the statement again: only the sets' own results are kept.
    results = _pg.typed_executemany_results(cnx, "insert into qa values ($1) returning n", [(1,), (2**40,), (None,)])
    assert [r.fetch(0, None) for r in results] == [[(1,)], [(2**40,)], [(None,)]]
    assert _pg.typed_executemany_results(cnx, "select $1::int", []) == []
