"""The generated type stubs of _korvelproto: equal to the reviewed reference, and usable by mypy."""

import ast
import importlib
import os
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import _korvelproto
import korvelproto

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE_DIR = os.path.dirname(_korvelproto.__file__)
INSTALLED = MODULE_DIR in (sysconfig.get_paths()["purelib"], sysconfig.get_paths()["platlib"])


def meaningful_lines(path: str) -> list[str]:
    """The stub's lines without blank ones, whose number varies between nanobind releases."""
    with open(path, encoding="utf-8") as stub:
        return [line.rstrip() for line in stub if line.strip()]


def capsule_type_as_before_3_13(lines: list[str]) -> list[str]:
    """The stub's lines with the capsule type named as generated before Python 3.13, which has it
    as ``types.CapsuleType`` where older ones take it from ``typing_extensions``."""
    return [line.replace("import types", "from typing_extensions import CapsuleType")
            .replace("types.CapsuleType", "CapsuleType") for line in lines]


def test_generated_stub_matches_the_reference():
    generated = os.path.join(MODULE_DIR, "_korvelproto.pyi")
    assert os.path.exists(os.path.join(os.path.dirname(korvelproto.__file__), "py.typed"))
    assert capsule_type_as_before_3_13(meaningful_lines(generated)) == meaningful_lines(
        os.path.join(HERE, "stubs", "_korvelproto.pyi"))


def run_mypy(tmp_path, source: str) -> subprocess.CompletedProcess:
    pytest.importorskip("mypy")
    script = tmp_path / "script.py"
    script.write_text(textwrap.dedent(source))
    # An installed module's stubs come from its stub-only package; mypy refuses site-packages here.
    env = dict(os.environ) if INSTALLED else dict(os.environ, MYPYPATH=MODULE_DIR)
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         str(script)], capture_output=True, text=True, env=env, cwd=tmp_path)


def test_mypy_accepts_correct_use(tmp_path):
    result = run_mypy(tmp_path, """
        from _korvelproto import KorvelProtoClient

        client = KorvelProtoClient("127.0.0.1", "7687")
        client.set_graph_name(name="g")
        client.set_change_id(12)
        client.set_commit_hash("head")
        connected: bool = client.is_connected()
        if connected:
            result: dict = client.query("RETURN 1")
    """)
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_rejects_an_int_port(tmp_path):
    result = run_mypy(tmp_path, """
        from _korvelproto import KorvelProtoClient

        client = KorvelProtoClient("127.0.0.1", 7687)
    """)
    assert result.returncode == 1
    assert 'Argument 2 to "KorvelProtoClient" has incompatible type "int"; expected "str"' in result.stdout


STATIC_ENUMS = [("korvelproto.wire_columns", "Kind"), ("korvelproto.wire_columns", "TypeCode"),
                ("korvelproto.testing.codes", "MessageType"), ("korvelproto.testing.codes", "Status")]


@pytest.mark.parametrize("module_name, enum_name", STATIC_ENUMS, ids=[name for _, name in STATIC_ENUMS])
def test_stub_of_an_enumeration_lists_its_members(module_name, enum_name):
    """The enumerations built from the module's tables are spelled out for type checkers in stubs."""
    module = importlib.import_module(module_name)
    stub = ast.parse(open(module.__file__.removesuffix(".py") + ".pyi", encoding="utf-8").read())
    body = next(node.body for node in stub.body if isinstance(node, ast.ClassDef) and node.name == enum_name)
    listed = {node.targets[0].id: node.value.value for node in body if isinstance(node, ast.Assign)}
    assert listed == {member.name: member.value for member in getattr(module, enum_name)}
