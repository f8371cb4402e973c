import subprocess
import sys

import pytest

import _pg

EXCEPTIONS = [
    ("Error", Exception),
    ("Warning", Exception),
    ("InterfaceError", _pg.Error),
    ("DatabaseError", _pg.Error),
    ("InternalError", _pg.DatabaseError),
    ("OperationalError", _pg.DatabaseError),
    ("ProgrammingError", _pg.DatabaseError),
    ("IntegrityError", _pg.DatabaseError),
    ("DataError", _pg.DatabaseError),
    ("NotSupportedError", _pg.DatabaseError),
]


@pytest.mark.parametrize("name, base", EXCEPTIONS)
def test_exception_hierarchy_and_qualified_names(name, base):
    cls = getattr(_pg, name)
    assert cls.__bases__ == (base,)
    assert cls.__module__ == "pg"
    assert f"{cls.__module__}.{cls.__name__}" == f"pg.{name}"


def test_warning_is_not_an_error():
    assert not issubclass(_pg.Warning, _pg.Error)
    assert issubclass(_pg.OperationalError, _pg.Error)


def test_constants():
    assert (_pg.RESULT_EMPTY, _pg.RESULT_DML, _pg.RESULT_DDL, _pg.RESULT_DQL) == (1, 2, 3, 4)
    assert (_pg.TRANS_IDLE, _pg.TRANS_ACTIVE, _pg.TRANS_INTRANS, _pg.TRANS_INERROR,
            _pg.TRANS_UNKNOWN) == (0, 1, 2, 3, 4)


def test_version_is_one_object_from_the_project():
    assert _pg.version is _pg.__version__
    from importlib.metadata import version
    try:
        assert _pg.version == version("kestrune")
    except Exception:  # built outside an installed distribution (sanitizer build)
        assert _pg.version


def test_module_documentation():
    assert _pg.__doc__ == "Python interface to PostgreSQL DB"
    assert _pg.cast_array.__doc__ == "cast_array(string, cast=None, delim=',') -- cast a string as an array"


def test_types_cannot_be_instantiated_or_subclassed(cnx):
    notices = []
    cnx.set_notice_receiver(notices.append)
    cnx.query("do $$ begin raise notice 'hello'; end $$")
    kinds = [type(cnx), type(cnx.query("select 1")), type(cnx.source()), type(notices[0])]
    # The module names the types of the objects it makes, and nothing more.
    assert kinds == [_pg.Connection, _pg.Query, _pg.Source, _pg.Notice]
    assert [f"{k.__module__}.{k.__name__}" for k in kinds] == [
        "pg.Connection", "pg.Query", "raza.Source", "pg.Notice"]
    for kind in kinds:
        with pytest.raises(TypeError):
            kind()
        with pytest.raises(TypeError):
            type("Derived", (kind,), {})
