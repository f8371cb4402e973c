import pytest

import raza


@pytest.fixture
def opened():
    """The connections a test's fixtures opened, so that a teardown can close them first."""
    conns = []
    yield conns
    for c in conns:
        c.close()


@pytest.fixture
def conn(opened):
    """A raza connection (autocommit off), closed afterwards."""
    c = raza.connect()
    opened.append(c)
    yield c
    c.close()


@pytest.fixture
def aconn():
    """A raza connection in autocommit mode, closed afterwards."""
    c = raza.connect(autocommit=True)
    yield c
    c.close()


@pytest.fixture
def table(aconn, opened):
    """A fresh table raza_t (id int primary key, name text), dropped afterwards."""
    aconn.execute("drop table if exists raza_t")
    aconn.execute("create table raza_t (id int primary key, name text)")
    yield "raza_t"
    for c in opened:  # an open transaction of theirs would hold the table's lock
        c.close()
    aconn.execute("drop table if exists raza_t")
