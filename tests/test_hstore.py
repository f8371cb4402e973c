import json

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import _pg

cast_hstore = _pg.cast_hstore


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", {}),
        ("   ", {}),
        ("a=>1", {"a": "1"}),
        ("a=>1, b=>2", {"a": "1", "b": "2"}),
        ("  a => 1 ,b=>2  ", {"a": "1", "b": "2"}),
        ('"a b"=>"c d"', {"a b": "c d"}),
        ("a=>NULL", {"a": None}),
        ("a=>null", {"a": None}),
        ("a=>nUlL", {"a": None}),
        ('a=>"NULL"', {"a": "NULL"}),
        (r"a=>N\ULL", {"a": "NULL"}),
        ("a=>NULLx", {"a": "NULLx"}),
        ("NULL=>1", {"NULL": "1"}),
        ('""=>""', {"": ""}),
        (r'"a\"b"=>"c\\d"', {'a"b': "c\\d"}),
        (r"a\=b=>c\,d", {"a=b": "c,d"}),
        (r"a\ b=>1", {"a b": "1"}),
        ("a=>b=>c", {"a": "b=>c"}),
        ('a=>b"c', {"a": 'b"c'}),
        ("a=>1,,b=>2", {"a": "1", ",b": "2"}),
        ("a>b=>1", {"a>b": "1"}),
        ("a=>b\\", {"a": "b\\"}),
        ("a=>\\,b\\", {"a": ",b\\"}),
        ("a=>\\\\", {"a": "\\"}),
        ('"€"=>"ü", ö=>ä', {"€": "ü", "ö": "ä"}),
        ('"a,b"=>"=>"', {"a,b": "=>"}),
        (b"a=>b", {"a": "b"}),
        (b"\xe9=>b", {b"\xe9": "b"}),
        (b'a=>"\\\xff"', {"a": b"\xff"}),
    ],
)
def test_hstore_literals(text, expected):
    assert cast_hstore(text) == expected


def test_later_key_replaces_value_in_first_position():
    result = cast_hstore("a=>1,b=>2,a=>3")
    assert result == {"a": "3", "b": "2"}
    assert list(result) == ["a", "b"]


@pytest.mark.parametrize(
    "text, message",
    [
        ("=>1", "Missing key"),
        ("a=>1, =>2", "Missing key"),
        ("a", "Invalid characters after key"),
        ("a=", "Invalid characters after key"),
        ("a b=>1", "Invalid characters after key"),
        ('"a"x=>1', "Invalid characters after key"),
        ("a=>1,b", "Invalid characters after key"),
        ("a=x", "Invalid characters after key"),
        ("a=>", "Missing value"),
        ("a=> ", "Missing value"),
        ("a=>,", "Missing value"),
        ("a=>1,", "Missing entry"),
        ("a=>1, ", "Missing entry"),
        ("a=>1 x", "Invalid characters after val"),
        ('a=>"1"x', "Invalid characters after val"),
        ('"a', "Unterminated quote"),
        ('a=>"1', "Unterminated quote"),
        ('"a\\', "Unterminated quote"),
        ('a=>"1\\"', "Unterminated quote"),
    ],
)
def test_malformed_hstore(text, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        cast_hstore(text)
    with pytest.raises(ValueError, match=f"^{message}$"):
        cast_hstore(text.encode())


@pytest.mark.parametrize("arg", [None, 1, bytearray(b"a=>1"), {"a": "1"}])
def test_argument_of_wrong_type(arg):
    with pytest.raises(TypeError, match=r"^Function cast_hstore\(\) expects a string as first argument$"):
        cast_hstore(arg)


def test_str_and_bytes_subclasses():
    class S(str):
        pass

    class B(bytes):
        pass

    assert cast_hstore(S("é=>1")) == {"é": "1"}
    assert cast_hstore(B(b"a=>1")) == {"a": "1"}


def test_str_that_cannot_be_encoded():
    with pytest.raises(UnicodeEncodeError):
        cast_hstore("a=>\ud800")


def test_many_entries():
    text = ",".join(f'"k{i}"=>"v\\\\{i}"' for i in range(5000))
    result = cast_hstore(text)
    assert len(result) == 5000
    assert result["k4999"] == "v\\4999"


# Round trip through the server: random maps give the same dict from their
# text form as from hstore_to_json.

key_text = st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\x00"), max_size=10)


@pytest.fixture(scope="module")
def hstore_cnx():
    cnx = _pg.connect()
    for attempt in range(2):
        try:
            cnx.query("create extension if not exists hstore")
            break
        except _pg.IntegrityError:
            continue  # created by a test run side by side
        except _pg.DatabaseError as e:
            cnx.close()
            pytest.skip(f"the hstore extension is not installed: {e}")
    yield cnx
    cnx.close()


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.dictionaries(key_text, st.none() | key_text, max_size=8))
def test_hstore_text_form_matches_hstore_to_json(hstore_cnx, mapping):
    sql = (
        "select h::text, hstore_to_json(h)::text from (select coalesce("
        "hstore(array_agg(key), array_agg(value)), ''::hstore) h from json_each_text($1::json)) s"
    )
    text, as_json = hstore_cnx.query(sql, [json.dumps(mapping)]).getresult()[0]
    assert cast_hstore(text) == json.loads(as_json) == mapping
