import subprocess
import sys

import pytest

import _pg


def test_defaults_on_a_fresh_import():
    code = (
        "import _pg;"
        "print(_pg.get_decimal(), _pg.get_namedresult(), _pg.get_jsondecode(), _pg.get_datestyle(),"
        " _pg.get_decimal_point(), _pg.get_bool(), _pg.get_array(), _pg.get_bytea_escaped())"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["None", "None", "None", "None", ".", "True", "True", "False"]


@pytest.mark.parametrize("getter, setter", [
    ("get_decimal", "set_decimal"),
    ("get_namedresult", "set_namedresult"),
    ("get_jsondecode", "set_jsondecode"),
])
def test_callable_settings_round_trip(getter, setter):
    def func(x):
        return x
    getattr(_pg, setter)(func)
    assert getattr(_pg, getter)() is func
    getattr(_pg, setter)(None)
    assert getattr(_pg, getter)() is None


@pytest.mark.parametrize("setter, message", [
    ("set_decimal", "Function set_decimal() expects a callable or None as argument"),
    ("set_namedresult", "Function set_namedresult() expects a callable or None as argument"),
    ("set_jsondecode", "Function set_jsondecode() expects a callable or None as argument"),
])
def test_callable_settings_refuse_non_callables(setter, message):
    getattr(_pg, setter)(len)
    with pytest.raises(TypeError) as info:
        getattr(_pg, setter)(5)
    assert str(info.value) == message
    assert getattr(_pg, "get" + setter[3:])() is len


def test_callable_setting_releases_the_callable():
    import weakref

    class Decimal:
        def __call__(self, text):
            return text

    d = Decimal()
    ref = weakref.ref(d)
    _pg.set_decimal(d)
    del d
    assert ref() is not None
    _pg.set_decimal(None)
    assert ref() is None


@pytest.mark.parametrize("getter, setter, on, off", [
    ("get_bool", "set_bool", True, False),
    ("get_array", "set_array", True, False),
    ("get_bytea_escaped", "set_bytea_escaped", True, False),
])
def test_flags_round_trip(getter, setter, on, off):
    getattr(_pg, setter)(0)
    assert getattr(_pg, getter)() is off
    getattr(_pg, setter)(2)
    assert getattr(_pg, getter)() is on
    getattr(_pg, setter)(False)
    assert getattr(_pg, getter)() is off
    getattr(_pg, setter)(True)
    assert getattr(_pg, getter)() is on


@pytest.mark.parametrize("setter", ["set_bool", "set_array", "set_bytea_escaped"])
@pytest.mark.parametrize("bad", ["yes", 1.5, None, 2**40])
def test_flags_refuse_bad_arguments(setter, bad):
    before = getattr(_pg, "get" + setter[3:])()
    with pytest.raises(TypeError) as info:
        getattr(_pg, setter)(bad)
    assert str(info.value) == f"Function {setter}() expects a boolean value as argument"
    assert getattr(_pg, "get" + setter[3:])() is before


def test_decimal_point_round_trip():
    for mark in ".,;: '*/_`|":
        _pg.set_decimal_point(mark)
        assert _pg.get_decimal_point() == mark
    _pg.set_decimal_point("")
    assert _pg.get_decimal_point() is None
    _pg.set_decimal_point(",")
    _pg.set_decimal_point(None)
    assert _pg.get_decimal_point() is None


@pytest.mark.parametrize("bad", ["ab", "x", 5, "\u20ac"])
def test_decimal_point_refuses_bad_marks(bad):
    _pg.set_decimal_point(",")
    with pytest.raises(TypeError) as info:
        _pg.set_decimal_point(bad)
    assert str(info.value) == "Function set_decimal_point() expects a decimal mark character as argument"
    assert _pg.get_decimal_point() == ","


@pytest.mark.parametrize("style, expected", [
    ("ISO", "ISO, YMD"),
    ("ISO, DMY", "ISO, YMD"),
    ("Postgres", "Postgres, MDY"),
    ("Postgres, MDY", "Postgres, MDY"),
    ("Postgres,  DMY", "Postgres, DMY"),
    ("postgres, DMY", "ISO, YMD"),
    ("SQL", "SQL, MDY"),
    ("SQL, DMY", "SQL, DMY"),
    ("SQL, dmy", "SQL, MDY"),
    ("German", "German, DMY"),
    ("German, MDY", "German, DMY"),
    ("", "ISO, YMD"),
])
def test_datestyle_translation(style, expected):
    _pg.set_datestyle(style)
    assert _pg.get_datestyle() == expected


def test_datestyle_none_and_bad_argument():
    _pg.set_datestyle("SQL, DMY")
    _pg.set_datestyle(None)
    assert _pg.get_datestyle() is None
    with pytest.raises(TypeError) as info:
        _pg.set_datestyle(5)
    assert str(info.value) == "Function set_datestyle() expects a string or None as argument"
