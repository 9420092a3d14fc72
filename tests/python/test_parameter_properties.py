"""Properties of query parameters over generated values and query texts: a Cypher literal reader
written here, which shares nothing with the binder, gives back exactly each value, and no value
changes the query's text outside its literal."""

import math
import re
import struct

from hypothesis import given, settings
from hypothesis import strategies as st

from korvelproto import ParameterError, bind_parameters

BOUNDED = settings(derandomize=True, max_examples=250, deadline=None, database=None)

_NUMBER = re.compile(r"[0-9]+(\.[0-9]+)?([eE]-?[0-9]+)?")
_SIMPLE_ESCAPES = {"'": "'", '"': '"', "\\": "\\", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t"}


class LiteralReader:
    """Reads one Cypher literal of the forms a parameter may take, failing on anything else: a
    control character or lone quote inside a text literal is a failure, not a character."""

    def __init__(self, text: str, position: int) -> None:
        self.text = text
        self.position = position

    def value(self):
        text, start = self.text, self.position
        for word, value in (("null", None), ("true", True), ("false", False)):
            if text.startswith(word, start):
                self.position += len(word)
                return value
        if text.startswith("(-", start):
            self.position += 2
            number = self.number()
            self.expect(")")
            return -number
        opener = text[start]
        if opener == "'":
            return self.quoted()
        if opener == "[":
            return self.items()
        if opener == "{":
            return self.entries()
        return self.number()

    def number(self):
        match = _NUMBER.match(self.text, self.position)
        assert match, f"no literal at {self.position}"
        self.position = match.end()
        return int(match.group()) if match.group(1) is None and match.group(2) is None else float(match.group())

    def quoted(self) -> str:
        self.expect("'")
        characters = []
        while True:
            character = self.text[self.position]
            self.position += 1
            if character == "'":
                return "".join(characters)
            assert not (ord(character) < 0x20 or 0x7F <= ord(character) <= 0x9F), "a raw control character"
            if character != "\\":
                characters.append(character)
                continue
            escape = self.text[self.position]
            self.position += 1
            if escape == "u":
                characters.append(chr(int(self.text[self.position:self.position + 4], 16)))
                self.position += 4
            else:
                characters.append(_SIMPLE_ESCAPES[escape])

    def items(self) -> list:
        self.expect("[")
        values = []
        while not self.text.startswith("]", self.position):
            if values:
                self.expect(", ")
            values.append(self.value())
        self.expect("]")
        return values

    def entries(self) -> dict:
        self.expect("{")
        values = {}
        while not self.text.startswith("}", self.position):
            if values:
                self.expect(", ")
            self.expect("`")
            end = self.text.index("`", self.position)
            key = self.text[self.position:end]
            self.position = end + 1
            self.expect(": ")
            assert key not in values
            values[key] = self.value()
        self.expect("}")
        return values

    def expect(self, word: str) -> None:
        assert self.text.startswith(word, self.position), f"{word!r} expected at {self.position}"
        self.position += len(word)


def same(read, given) -> bool:
    """Whether the value read is the value given: tuples read as lists, floats bit for bit."""
    if isinstance(given, (list, tuple)):
        return type(read) is list and len(read) == len(given) and all(map(same, read, given))
    if isinstance(given, dict):
        return type(read) is dict and list(read) == list(given) and all(same(read[k], given[k]) for k in given)
    if isinstance(given, float):
        return type(read) is float and struct.pack("<d", read) == struct.pack("<d", given)
    return type(read) is type(given) and read == given


CHARACTERS = st.characters(codec="utf-8")  # any character but a lone surrogate
TRICKY = st.sampled_from(list("'\"\\$`\n\r\t\x00\x1f\x7f\x85/*{}[]:,") + ["*/", "//", "\\u0041", "$a", "''"])
TEXTS = st.lists(TRICKY | CHARACTERS, max_size=12).map("".join)
KEYS = TEXTS.filter(lambda key: key and "`" not in key)
SCALARS = (st.none() | st.booleans() | st.integers(min_value=-2**63, max_value=2**63 - 1)
           | st.floats(allow_nan=False, allow_infinity=False) | TEXTS)
VALUES = st.recursive(SCALARS, lambda inner: st.lists(inner, max_size=4) | st.tuples(inner, inner)
                      | st.dictionaries(KEYS, inner, max_size=4), max_leaves=12)
NAMES = st.from_regex(r"[A-Za-z_][A-Za-z0-9_]{0,6}", fullmatch=True)


@BOUNDED
@given(VALUES)
def test_the_literal_of_every_value_reads_back_as_the_value(value):
    bound = bind_parameters("RETURN $v", {"v": value})
    reader = LiteralReader(bound, len("RETURN "))
    read = reader.value()
    assert reader.position == len(bound)
    assert same(read, value)


# Pieces of query text outside any parameter: plain text (no quote, backtick, slash or '$'),
# string literals, quoted names and comments, whose '$' tokens are the caller's text.
PLAIN = st.text(st.sampled_from(list(" \n\t()[]{},:;.+-*<>=aZ_09") + ["é", "😀"]), max_size=8)
INSIDE = st.lists(TRICKY | CHARACTERS, max_size=8).map("".join)
QUOTED = INSIDE.map(lambda text: "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'")
DOUBLE_QUOTED = INSIDE.map(lambda text: '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"')
BACKTICKED = INSIDE.map(lambda text: "`" + text.replace("`", "``") + "`")
LINE_COMMENT = INSIDE.map(lambda text: "//" + re.sub("[\r\n]", " ", text) + "\n")
BLOCK_COMMENT = INSIDE.map(lambda text: "/*" + text.replace("*/", "* /") + "*/")
PIECES = PLAIN | QUOTED | DOUBLE_QUOTED | BACKTICKED | LINE_COMMENT | BLOCK_COMMENT


@BOUNDED
@given(st.lists(st.tuples(PIECES, st.none() | NAMES), min_size=1, max_size=6),
       st.dictionaries(NAMES, VALUES, max_size=4))
def test_no_value_changes_the_text_outside_its_literal(pieces, values):
    names = [name for _, name in pieces if name is not None]
    params = {name: values.get(name, len(name)) for name in names}
    cypher = "".join(piece + ("" if name is None else f" ${name} ") for piece, name in pieces)
    bound = bind_parameters(cypher, params)
    position = 0
    for piece, name in pieces:
        outside = piece + ("" if name is None else " ")
        assert bound.startswith(outside, position)
        position += len(outside)
        if name is not None:
            reader = LiteralReader(bound, position)
            assert same(reader.value(), params[name])
            position = reader.position
            assert bound.startswith(" ", position)
            position += 1
    assert position == len(bound)


@BOUNDED
@given(st.lists(TRICKY | CHARACTERS, max_size=6).map("".join), st.characters(categories=["Cs"]),
       st.lists(TRICKY | CHARACTERS, max_size=6).map("".join), st.integers(0, 2))
def test_a_text_with_a_lone_surrogate_is_refused(before, surrogate, after, nesting):
    text = before + surrogate + after
    value = [text] if nesting == 1 else {"k": text} if nesting == 2 else text
    try:
        bind_parameters("RETURN $v", {"v": value})
    except ParameterError as error:
        assert f"a text with a lone surrogate at index {len(before)}" in str(error)
        return
    raise AssertionError("a lone surrogate was accepted")


@BOUNDED
@given(st.integers(min_value=2**63) | st.integers(max_value=-2**63 - 1)
       | st.sampled_from([math.nan, math.inf, -math.inf]))
def test_numbers_without_a_literal_are_refused(number):
    try:
        bind_parameters("RETURN $v", {"v": [number]})
    except ParameterError as error:
        assert str(error).startswith("Query parameter $v[0]: ")
        return
    raise AssertionError("a number without a literal was accepted")
