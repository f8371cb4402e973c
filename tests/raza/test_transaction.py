"""transaction() blocks: commit, rollback, savepoints, Rollback, and failed transactions."""

import pytest

import raza
from raza.connection import TRANS_IDLE


def names(conn):
    return [r[0] for r in conn.execute("select name from raza_t order by id").fetchall()]


@pytest.mark.parametrize("autocommit", [False, True])
def test_block_commits_or_rolls_back(table, autocommit):
    with raza.connect(autocommit=autocommit) as conn:
        with conn.transaction():
            conn.execute("insert into raza_t values (1, 'a')")
        assert conn.transaction_status == TRANS_IDLE
        with pytest.raises(ZeroDivisionError):
            with conn.transaction():
                conn.execute("insert into raza_t values (2, 'b')")
                1 / 0
        assert conn.transaction_status == TRANS_IDLE
        assert names(conn) == ["a"]


def test_nested_blocks_use_savepoints(aconn, table):
    with aconn.transaction() as outer:
        aconn.execute("insert into raza_t values (1, 'outer')")
        with pytest.raises(raza.IntegrityError):
            with aconn.transaction() as inner:
                assert inner.savepoint_name
                aconn.execute("insert into raza_t values (2, 'inner')")
                aconn.execute("insert into raza_t values (1, 'duplicate')")
        with aconn.transaction(savepoint_name="keep me"):
            aconn.execute("insert into raza_t values (3, 'kept')")
        assert outer.savepoint_name is None
    assert names(aconn) == ["outer", "kept"]


def test_block_inside_an_implicit_transaction_is_a_savepoint(conn, table):
    conn.execute("insert into raza_t values (1, 'a')")
    with pytest.raises(KeyError):
        with conn.transaction():
            conn.execute("insert into raza_t values (2, 'b')")
            raise KeyError
    assert conn.transaction_status != TRANS_IDLE
    conn.commit()
    assert names(conn) == ["a"]


def test_rollback_exception_and_force_rollback(aconn, table):
    with aconn.transaction() as outer:
        aconn.execute("insert into raza_t values (1, 'a')")
        with aconn.transaction():
            aconn.execute("insert into raza_t values (2, 'b')")
            raise raza.Rollback()
        with aconn.transaction():
            with aconn.transaction():
                aconn.execute("insert into raza_t values (3, 'c')")
                raise raza.Rollback(outer)
    assert names(aconn) == []
    with aconn.transaction(force_rollback=True):
        aconn.execute("insert into raza_t values (4, 'd')")
    assert names(aconn) == []


def test_commit_inside_a_block_is_refused(aconn):
    with aconn.transaction():
        with pytest.raises(raza.ProgrammingError):
            aconn.commit()
        with pytest.raises(raza.ProgrammingError):
            aconn.rollback()


def test_error_leaves_the_transaction_failed_until_rollback(conn):
    with pytest.raises(raza.DataError):
        conn.execute("select 1 / 0")
    with pytest.raises(raza.Error) as e:
        conn.execute("select 1")
    assert e.value.sqlstate == "25P02"
    conn.rollback()
    assert conn.execute("select 1").fetchone() == (1,)
