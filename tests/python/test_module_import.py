import _korvelproto


def test_module_imports_with_its_docstring():
    assert _korvelproto.__doc__ == "KorvelDB Binary Protocol Python bindings (nanobind)"
