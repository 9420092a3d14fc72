"""Query parameters: the text that is sent for a query text and its parameters.

``bind_parameters(cypher, params)`` is what every call that runs a query does first: each
``$name`` token outside string literals (single or double quoted), backtick-quoted names and
comments (``//`` to the end of the line, ``/* */``) is replaced by the Cypher literal of
``params["name"]``, and every other byte stays as written. ``$0`` and ``$`a name``` are tokens
too. The literals:

- ``None``: ``null``; ``bool``: ``true`` / ``false``;
- ``int`` in the signed 64-bit range: decimal; ``float`` (finite): the shortest text that reads
  back as the same number, with a decimal point (``1.0``, ``2.5e-7``); negative numbers in
  parentheses (``(-3)``), so that a ``-`` before the token cannot join them;
- ``str``: single-quoted, with ``\\'``, ``\\\\``, ``\\b \\f \\n \\r \\t`` and ``\\uXXXX`` for
  every other control character; a lone surrogate is refused;
- ``list`` and ``tuple``: ``[a, b]``; ``dict`` with str keys: ``{`key`: value}`` (a key that is
  empty or holds a backtick is refused).

A ``$name`` without a value, a value without a ``$name``, a ``$`` that no name follows or that is
glued to a name, number, ``.`` or ``$`` beside it, and a value without a literal (an int beyond
64 bits, NaN, an infinity, nesting deeper than 100) raise ``ParameterError`` (a ``ValueError``);
a value of any other type (bytes, sets, numpy integers, objects) ``TypeError``: nothing is ever
written with ``str()``. A float subclass such as ``numpy.float64`` is a float. Error texts name
parameters and positions, never a value. With ``ignore_unused`` values without a ``$name`` are
left out instead (the shell's parameters, kept across queries).
"""

from typing import Any

from _korvelproto import bind_parameters

Parameters = dict[str, Any]
"""Query parameters: values by the names of their ``$name`` tokens."""

__all__ = ["Parameters", "bind_parameters"]
