"""raza.errors: one class per SQLSTATE, lookup by code and name, the DB-API
base of each, and the generated module kept in step with its generator."""

import os
import pickle

import pytest

import _pg
import raza
import raza.errors as errors

ERRCODES = "/usr/share/postgresql/15/errcodes.txt"
ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
needs_errcodes = pytest.mark.skipif(not os.path.exists(ERRCODES), reason="PostgreSQL's errcodes.txt is not installed")


def sqlstate_classes():
    """Every class of the module that has a code of its own."""
    return [
        v for v in vars(errors).values()
        if isinstance(v, type) and issubclass(v, Exception) and vars(v).get("sqlstate") is not None
    ]


@pytest.mark.parametrize("code, name, base", [
    ("23505", "UniqueViolation", raza.IntegrityError),
    ("23503", "ForeignKeyViolation", raza.IntegrityError),
    ("23502", "NotNullViolation", raza.IntegrityError),
    ("23514", "CheckViolation", raza.IntegrityError),
    ("40001", "SerializationFailure", raza.OperationalError),
    ("40P01", "DeadlockDetected", raza.OperationalError),
    ("57014", "QueryCanceled", raza.OperationalError),
    ("42P01", "UndefinedTable", raza.ProgrammingError),
    ("42601", "SyntaxError", raza.ProgrammingError),
    ("25P02", "InFailedSqlTransaction", raza.InternalError),
    ("55P03", "LockNotAvailable", raza.OperationalError),
    ("22012", "DivisionByZero", raza.DataError),
    ("22P02", "InvalidTextRepresentation", raza.DataError),
    ("0A000", "FeatureNotSupported", raza.NotSupportedError),
    ("26000", "InvalidSqlStatementName", raza.ProgrammingError),
    ("34000", "InvalidCursorName", raza.ProgrammingError),
    ("08006", "ConnectionFailure", raza.OperationalError),
    ("P0001", "RaiseException", raza.ProgrammingError),
    ("P0004", "AssertFailure", raza.ProgrammingError),
    ("2F002", "ModifyingSqlDataNotPermitted", raza.InternalError),
    ("38002", "ModifyingSqlDataNotPermittedExt", raza.InternalError),
    ("39004", "NullValueNotAllowedExt", raza.InternalError),
    ("22004", "NullValueNotAllowed", raza.DataError),
    ("72000", "SnapshotTooOld", raza.DatabaseError),
    ("XX000", "InternalError_", raza.InternalError),
    ("01004", "StringDataRightTruncationWarning", raza.Warning),
    ("22001", "StringDataRightTruncation", raza.DataError),
])
def test_class_name_base_and_sqlstate(code, name, base):
    cls = getattr(errors, name)
    assert errors.lookup(code) is cls
    assert cls.sqlstate == code
    assert issubclass(cls, base) and cls.__module__ == "raza.errors"
    # The direct base is the DB-API class itself: nothing sits between them.
    assert cls.__bases__ == (base,)


@pytest.mark.parametrize("key, code", [
    ("UNIQUE_VIOLATION", "23505"),
    ("unique_violation", "23505"),
    ("Unique_Violation", "23505"),
    ("p0001", "P0001"),
    ("internal_error", "XX000"),
    ("null_value_not_allowed", "22004"),
    ("NULL_VALUE_NOT_ALLOWED_EXT", "39004"),
    ("string_data_right_truncation", "22001"),
    ("string_data_right_truncation_warning", "01004"),
])
def test_lookup_by_code_or_condition_name(key, code):
    assert errors.lookup(key).sqlstate == code


@pytest.mark.parametrize("key", ["99999", "", "2350", "235050", "UniqueViolation", "unique violation", 23505, None])
def test_lookup_of_unknown_key_raises_keyerror(key):
    with pytest.raises(KeyError):
        errors.lookup(key)


def test_dbapi_classes_are_the_cores():
    for name in ("Error", "Warning", "DatabaseError", "IntegrityError", "InternalError", "DataError"):
        assert getattr(errors, name) is getattr(raza, name) is getattr(_pg, name)
    # `import *` brings the classes, but never one that hides a built-in name.
    space = {}
    exec("from raza.errors import *", space)
    assert space["UniqueViolation"] is errors.UniqueViolation and space["Error"] is raza.Error
    assert "SyntaxError" not in space and "SystemError" not in space
    assert errors.SyntaxError is not SyntaxError


def test_instance_made_the_way_errors_are_raised():
    """The core calls the class with the message, then sets `sqlstate` and `diag`
    on the instance; the instance's values win over the class's and survive pickling."""
    e = errors.UniqueViolation("duplicate key")
    assert e.sqlstate == "23505" and str(e) == "duplicate key"
    e.sqlstate = "23505"
    e.diag = {"constraint_name": "pk"}
    back = pickle.loads(pickle.dumps(e))
    assert type(back) is errors.UniqueViolation
    assert (back.args, back.sqlstate, back.diag) == (("duplicate key",), "23505", {"constraint_name": "pk"})
    plain = errors.QueryCanceled("x")
    plain.sqlstate = None  # an instance value hides the class attribute, None included
    assert plain.sqlstate is None and errors.QueryCanceled.sqlstate == "57014"
    with pytest.raises(raza.IntegrityError):
        raise errors.ForeignKeyViolation("fk")


@pytest.mark.parametrize("state, fallback, expected", [
    ("23505", raza.IntegrityError, errors.UniqueViolation),
    ("XX000", raza.InternalError, errors.InternalError_),
    # A code the list does not have: the base of its SQLSTATE class.
    ("23999", raza.DatabaseError, raza.IntegrityError),
    ("08999", raza.DatabaseError, raza.OperationalError),
    # Warning codes never name the class of an error.
    ("01004", raza.ProgrammingError, raza.ProgrammingError),
    ("00000", raza.ProgrammingError, raza.ProgrammingError),
    ("ZZ000", raza.ProgrammingError, raza.ProgrammingError),
    (None, raza.OperationalError, raza.OperationalError),
    ("", raza.OperationalError, raza.OperationalError),
])
def test_class_for_sqlstate(state, fallback, expected):
    assert errors._class_for_sqlstate(state, fallback) is expected


@pytest.mark.parametrize("sql, expected", [
    ("insert into raza_t values (1, 'a'), (1, 'b')", errors.UniqueViolation),
    ("select * from no_such_table", errors.UndefinedTable),
    ("select 1 / 0", errors.DivisionByZero),
    ("do $$ begin raise exception 'boom'; end $$", errors.RaiseException),
    ("close no_such_cursor", errors.InvalidCursorName),
])
def test_class_for_a_server_error(aconn, table, sql, expected):
    """The class chosen for real server errors is the specific one, and it
    is still caught by the class the core raised where the two bases agree."""
    with pytest.raises(raza.Error) as e:
        aconn.execute(sql)
    cls = errors._class_for_sqlstate(e.value.sqlstate, type(e.value))
    assert cls is expected
    if cls.__bases__[0] is type(e.value):
        e.value.__class__ = cls  # re-classing keeps the instance's message, sqlstate and diag
        assert isinstance(e.value, expected) and e.value.diag.sqlstate == expected.sqlstate


def read_codes(path):
    """The codes of errcodes.txt, read here independently of the generator."""
    codes = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if len(fields) == 4 and not line.startswith(("#", "Section")):
                codes.append(fields[0])
    return codes


@needs_errcodes
def test_every_code_present_exactly_once():
    codes = read_codes(ERRCODES)
    assert len(codes) == len(set(codes))
    states = [cls.sqlstate for cls in sqlstate_classes()]
    assert sorted(states) == sorted(codes)
    assert sorted(errors._by_code) == sorted(codes)
    names = [cls.__name__ for cls in sqlstate_classes()]
    assert len(names) == len(set(names))


@needs_errcodes
def test_generated_module_is_up_to_date(tmp_path):
    import gen_errors

    out = tmp_path / "errors.py"
    assert gen_errors.main(["gen_errors.py", ERRCODES, str(out)]) == 0
    with open(os.path.join(ROOT, "python", "raza", "errors.py"), encoding="utf-8") as f:
        committed = f.read()
    assert out.read_text(encoding="utf-8") == committed, "run scripts/gen_errors.py again"


@pytest.mark.parametrize("text, message", [
    ("Section: Class 99 - X\n99000    E    ERRCODE_X    x\n99000    E    ERRCODE_Y    y\n", "listed twice"),
    ("Section: Class 99 - X\n99001    E    ERRCODE_ALIAS\n", "no condition name"),
    ("Section: Class 99 - X\nnonsense\n", "not understood"),
])
def test_generator_refuses_a_list_it_cannot_map(text, message):
    import gen_errors

    with pytest.raises(ValueError, match=message):
        gen_errors.parse(text)


@pytest.mark.parametrize("entries, message", [
    # One condition name under two codes with no suffix rule between them.
    ([("99000", "same_name"), ("99001", "same_name")], "given to"),
    ([("99000", "type_error")], "built-in name"),
])
def test_generator_refuses_names_that_would_clash(entries, message):
    import gen_errors

    with pytest.raises(ValueError, match=message):
        gen_errors.names([("Class 99 - X", entries)])
