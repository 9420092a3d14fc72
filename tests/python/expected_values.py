"""Strict comparison of converted query results: types as well as values."""

import numpy as np


def assert_same(actual, expected, where="value"):
    """Fails unless ``actual`` equals ``expected`` with the same Python types and numpy dtypes."""
    if isinstance(expected, np.ndarray):
        assert isinstance(actual, np.ndarray), f"{where}: {type(actual)} is not an ndarray"
        assert actual.dtype == expected.dtype, f"{where}: dtype {actual.dtype} != {expected.dtype}"
        # Every empty embedding row is one shared empty array, read-only since it is shared.
        assert actual.ndim == 1 and actual.flags.c_contiguous and (actual.flags.writeable or actual.size == 0), where
        assert actual.tolist() == expected.tolist(), f"{where}: {actual!r} != {expected!r}"
    elif isinstance(expected, (list, dict)):
        assert type(actual) is type(expected), f"{where}: {type(actual)} is not {type(expected)}"
        assert len(actual) == len(expected), f"{where}: {actual!r} != {expected!r}"
        if isinstance(expected, dict):
            assert list(actual) == list(expected), f"{where}: keys {list(actual)} != {list(expected)}"
            pairs = [(actual[key], expected[key], f"{where}[{key!r}]") for key in expected]
        else:
            pairs = [(a, e, f"{where}[{i}]") for i, (a, e) in enumerate(zip(actual, expected))]
        for a, e, w in pairs:
            assert_same(a, e, w)
    else:
        assert type(actual) is type(expected), f"{where}: {type(actual)} is not {type(expected)}"
        assert actual == expected, f"{where}: {actual!r} != {expected!r}"
