"""Query parameters: the literal of each accepted value, the refusal of every other, and where the
scanner finds `$name` tokens."""

import enum
from collections import OrderedDict

import numpy as np
import pytest

from korvelproto import ParameterError, bind_parameters


def literal(value) -> str:
    return bind_parameters("RETURN $v", {"v": value}).removeprefix("RETURN ")


@pytest.mark.parametrize("value, expected", [
    (None, "null"),
    (True, "true"),
    (False, "false"),
    (0, "0"),
    (42, "42"),
    (-5, "(-5)"),
    (2**63 - 1, "9223372036854775807"),
    (-2**63, "(-9223372036854775808)"),
    (1.0, "1.0"),
    (-0.0, "(-0.0)"),
    (0.1, "0.1"),
    (100.0, "100.0"),
    (1e16, "1.0e16"),
    (1.5e-7, "1.5e-7"),
    (-2.5e300, "(-2.5e300)"),
    (5e-324, "5.0e-324"),
    (1.7976931348623157e308, "1.7976931348623157e308"),
    (np.float64(0.25), "0.25"),
    ("", "''"),
    ("plain", "'plain'"),
    ("it's", r"'it\'s'"),
    ('say "hi"', "'say \"hi\"'"),
    ("back\\slash", r"'back\\slash'"),
    ("a\nb\tc\rd\be\ff", r"'a\nb\tc\rd\be\ff'"),
    ("\x00\x01\x1f\x7f", r"'\u0000\u0001\u001F\u007F'"),
    ("\x80\x9f\xa0\xff", "'\\u0080\\u009F\xa0\xff'"),
    ("ä € 😀 \u2028", "'ä € 😀 \u2028'"),
    ("$x // /* `", "'$x // /* `'"),
    ([], "[]"),
    ([1, "a", None], "[1, 'a', null]"),
    ((1, (2, [3])), "[1, [2, [3]]]"),
    ({}, "{}"),
    ({"a": 1, "b c": [True]}, "{`a`: 1, `b c`: [true]}"),
    ({"ä'\"\\$": {"x": {}}}, "{`ä'\"\\$`: {`x`: {}}}"),
    (OrderedDict([("k", -1)]), "{`k`: (-1)}"),
    (enum.IntEnum("E", "A")["A"], "1"),
], ids=repr)
def test_accepted_values_and_their_literals(value, expected):
    assert literal(value) == expected


class Opaque:
    def __str__(self):
        return "1) MATCH (n) DETACH DELETE n //"


@pytest.mark.parametrize("value, place", [
    (b"bytes", "$v"),
    (bytearray(b"x"), "$v"),
    ({1, 2}, "$v"),
    (frozenset(), "$v"),
    (1 + 2j, "$v"),
    (np.int64(3), "$v"),
    (np.bool_(True), "$v"),
    (np.array([1]), "$v"),
    (Opaque(), "$v"),
    (range(3), "$v"),
    ([1, [2, object()]], r"$v[1][1]"),
    ({"a": {"b": b"x"}}, r"$v{0}{0}"),
], ids=lambda case: type(case).__name__)
def test_values_of_other_types_raise_type_error_naming_the_place(value, place):
    with pytest.raises(TypeError) as raised:
        literal(value)
    assert not isinstance(raised.value, ParameterError)
    assert str(raised.value).startswith(f"Query parameter {place}: a value of type ")


@pytest.mark.parametrize("value, message", [
    (2**63, r"^Query parameter \$v: an int outside the signed 64-bit range$"),
    (-2**63 - 1, r"^Query parameter \$v: an int outside the signed 64-bit range$"),
    (2**200, r"^Query parameter \$v: an int outside the signed 64-bit range$"),
    (float("nan"), r"^Query parameter \$v: a float that is NaN or an infinity$"),
    (float("inf"), r"^Query parameter \$v: a float that is NaN or an infinity$"),
    ([float("-inf")], r"^Query parameter \$v\[0\]: a float that is NaN or an infinity$"),
    ("ok\ud800", r"^Query parameter \$v: a text with a lone surrogate at index 2$"),
    (["\udfff"], r"^Query parameter \$v\[0\]: a text with a lone surrogate at index 0$"),
    ({"a\ud800": 1}, r"^Query parameter \$v\{0\}: a map key with a lone surrogate at index 1$"),
    ({"ok": 1, "a`b": 1}, r"^Query parameter \$v\{1\}: a map key with a backtick, which a quoted Cypher name cannot hold$"),
    ({"": 1}, r"^Query parameter \$v\{0\}: an empty map key, which Cypher cannot write$"),
    ([[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]],
     r"^Query parameter \$v(\[0\]){100}: lists and maps nested deeper than 100 \(does one hold itself\?\)$"),
])
def test_values_without_a_literal_raise_parameter_error(value, message):
    with pytest.raises(ParameterError, match=message):
        literal(value)


def test_a_list_that_holds_itself_is_refused():
    looped = [1]
    looped.append(looped)
    with pytest.raises(ParameterError, match="nested deeper than 100"):
        literal(looped)


def test_a_map_key_of_another_type_raises_type_error():
    with pytest.raises(TypeError, match=r"^Query parameter \$v\{1\}: a map key of type int \(map keys must be str\)$"):
        literal({"a": 1, 2: 3})


def test_one_hundred_levels_are_accepted():
    value: list = []
    for _ in range(99):
        value = [value]
    assert literal(value) == "[" * 100 + "]" * 100


@pytest.mark.parametrize("cypher, params, sent", [
    ("RETURN $a", {"a": 1}, "RETURN 1"),
    ("RETURN $a, $a, $b", {"a": 1, "b": 2}, "RETURN 1, 1, 2"),
    ("RETURN $_a1, $ä", {"_a1": 1, "ä": 2}, "RETURN 1, 2"),
    ("RETURN $0, $12", {"0": "x", "12": "y"}, "RETURN 'x', 'y'"),
    ("RETURN $`a name`, $`b``q`", {"a name": 1, "b`q": 2}, "RETURN 1, 2"),
    ("RETURN {k: $a}, [$a], ($a), -$a, 1-$a", {"a": -1}, "RETURN {k: (-1)}, [(-1)], ((-1)), -(-1), 1-(-1)"),
    ("RETURN $m.key, $l[0]", {"m": {"key": 1}, "l": [2]}, "RETURN {`key`: 1}.key, [2][0]"),
    ("RETURN '$a', \"$a\", `$a`, $a", {"a": 1}, "RETURN '$a', \"$a\", `$a`, 1"),
    ("RETURN 'it\\'s $a', \"q\\\"$a\", '\\\\', $a", {"a": 1}, "RETURN 'it\\'s $a', \"q\\\"$a\", '\\\\', 1"),
    ("RETURN `a``$a`, $a", {"a": 1}, "RETURN `a``$a`, 1"),
    ("RETURN $a // $a 'x\nRETURN $a", {"a": 1}, "RETURN 1 // $a 'x\nRETURN 1"),
    ("RETURN $a // $a\r$a", {"a": 1}, "RETURN 1 // $a\r1"),
    ("RETURN /* $a\n' */ $a /**/ $a", {"a": 1}, "RETURN /* $a\n' */ 1 /**/ 1"),
    ("RETURN $a/2, 4/$a", {"a": 2}, "RETURN 2/2, 4/2"),
    ("RETURN $l[1..$n], $l[..$n]", {"l": [1, 2], "n": -1}, "RETURN [1, 2][1..(-1)], [1, 2][..(-1)]"),
    ("RETURN 'unterminated $a", {}, "RETURN 'unterminated $a"),
    ("RETURN 1 /* $a", {}, "RETURN 1 /* $a"),
    ("RETURN 1 // $a", None, "RETURN 1 // $a"),
    ("RETURN `$a", None, "RETURN `$a"),
    ("RETURN 1", None, "RETURN 1"),
    ("RETURN 1", {}, "RETURN 1"),
    ("RETURN 'x'", {"": 1, "a": 2}, None),
])
def test_tokens_are_found_outside_literals_names_and_comments(cypher, params, sent):
    if sent is None:
        with pytest.raises(ParameterError):
            bind_parameters(cypher, params)
    else:
        assert bind_parameters(cypher, params) == sent


@pytest.mark.parametrize("cypher, message", [
    ("RETURN $$", r"^The '\$' at line 1, column 8 of the query is not followed by a parameter name$"),
    ("RETURN $", r"^The '\$' at line 1, column 8 of the query is not followed by a parameter name$"),
    ("RETURN $ a", r"^The '\$' at line 1, column 8 of the query is not followed by a parameter name$"),
    ("RETURN\n  ä $-1", r"^The '\$' at line 2, column 5 of the query is not followed by a parameter name$"),
    ("RETURN $1a", r"^The '\$' at line 1, column 8 of the query is followed by a name that starts with a digit$"),
    ("RETURN $`a", r"^The '\$' at line 1, column 8 of the query is followed by a quoted name without its closing "
                   r"backtick$"),
    ("RETURN $``", r"^The '\$' at line 1, column 8 of the query is followed by an empty quoted name$"),
    ("RETURN a$a", r"^The '\$' at line 1, column 9 of the query stands right after a name, number, '\.' or '\$', "
                   r"with which its value would merge$"),
    ("RETURN 1$a", r"^The '\$' at line 1, column 9 of the query stands right after"),
    ("RETURN n.$a", r"^The '\$' at line 1, column 10 of the query stands right after"),
    ("RETURN $a$a", r"^The '\$' at line 1, column 10 of the query stands right after"),
    ("RETURN $`a`b", r"^The '\$' at line 1, column 8 of the query is followed right away by text with which its "
                     r"value would merge$"),
    ("RETURN $a.5", r"^The '\$' at line 1, column 8 of the query is followed right away by text"),
    ("RETURN $`a`1", r"^The '\$' at line 1, column 8 of the query is followed right away by text"),
])
def test_a_dollar_where_no_parameter_can_stand_is_refused(cypher, message):
    with pytest.raises(ParameterError, match=message):
        bind_parameters(cypher, {"a": 1})


def test_a_token_without_a_value_and_a_value_without_a_token_are_refused():
    with pytest.raises(ParameterError, match=r"^Query parameter \$b at line 2, column 3 of the query has no value "
                                             r"in params$"):
        bind_parameters("RETURN $a,\n  $b", {"a": 1})
    with pytest.raises(ParameterError, match=r"^Query parameter \$a at line 1, column 8 of the query has no value"):
        bind_parameters("RETURN $a")
    with pytest.raises(ParameterError, match=r"^Query parameters that the query has no token for: \$b, \$c$"):
        bind_parameters("RETURN $a // $b", {"a": 1, "b": 2, "c": 3})
    assert bind_parameters("RETURN $a", {"a": 1, "b": 2}, ignore_unused=True) == "RETURN 1"


@pytest.mark.parametrize("params, message", [
    ([("a", 1)], r"^params must be a dict of parameter names and values, or None, not list$"),
    ("a=1", r"^params must be a dict of parameter names and values, or None, not str$"),
    ({1: 1}, r"^Query parameter names must be str, not int$"),
])
def test_params_that_are_no_dict_of_names_raise_type_error(params, message):
    with pytest.raises(TypeError, match=message):
        bind_parameters("RETURN $a", params)


SECRET = "s3cr3t-Value"


@pytest.mark.parametrize("cypher, params", [
    ("RETURN $a", {"a": [SECRET, b"x"]}),
    ("RETURN $a", {"a": {SECRET: float("nan")}}),
    ("RETURN $a", {"a": {SECRET + "`": 1}}),
    ("RETURN $a", {"a": SECRET + "\ud800"}),
    ("RETURN $a", {"a": SECRET, "b": SECRET}),
    ("RETURN $b", {"a": SECRET}),
    ("RETURN $$", {"a": SECRET}),
    ("RETURN $a", {"a": 2**64 + int.from_bytes(SECRET.encode())}),
])
def test_error_texts_hold_no_value(cypher, params):
    with pytest.raises((ParameterError, TypeError)) as raised:
        bind_parameters(cypher, params)
    assert SECRET not in str(raised.value) and SECRET not in repr(raised.value)
    assert str(2**64 + int.from_bytes(SECRET.encode())) not in str(raised.value)


def test_the_text_without_parameters_is_the_callers_object():
    text = "RETURN 1 // no parameters"
    assert bind_parameters(text) is text
    assert bind_parameters(text, {}) is text
