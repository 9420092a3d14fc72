"""Query parameters as the command line and the shell take them: a name and a JSON value.

JSON gives each value its type without a notation of our own: ``42`` is an int, ``4.2`` and
``1e3`` floats, ``true`` / ``false`` bools, ``null`` None, ``"text"`` a str, ``[...]`` a list and
``{...}`` a dict. A value that is no JSON is refused, never taken as text; so are ``NaN`` and
``Infinity``, which Python's reader would take but no Cypher literal writes. Texts of refusals name
the parameter and the position in its value, never the value.
"""

import argparse
import json
from typing import Any


def _refuse_constant(name: str) -> Any:
    raise ValueError(f"{name} is not a number that a parameter can take")


def parse_json_value(name: str, text: str) -> Any:
    """The value of the parameter ``name`` from its JSON text; ``argparse.ArgumentTypeError``
    when it is no JSON value."""
    try:
        return json.loads(text, parse_constant=_refuse_constant)
    except json.JSONDecodeError as error:
        raise argparse.ArgumentTypeError(
            f"parameter {name}: not a JSON value ({error.msg} at line {error.lineno}, column {error.colno}); "
            "a text is written in double quotes, as '\"text\"'") from None
    except ValueError as error:
        raise argparse.ArgumentTypeError(f"parameter {name}: {error}") from None


def parse_param(text: str) -> tuple[str, Any]:
    """A ``--param NAME=JSON`` argument as (name, value)."""
    name, equals, value = text.partition("=")
    if not equals or not name:
        raise argparse.ArgumentTypeError("a parameter is given as NAME=JSON, as count=3 or name='\"Ann\"'")
    return name, parse_json_value(f"${name}", value)


def params_of(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    """The parameters of ``--param`` arguments; a name given twice is refused."""
    params: dict[str, Any] = {}
    for name, value in pairs:
        if name in params:
            raise argparse.ArgumentTypeError(f"--param {name} is given twice")
        params[name] = value
    return params
