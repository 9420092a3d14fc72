"""Ctrl-C at the terminal (SIGINT to the whole foreground process group) while a server of the
package runs or starts: one line from the program, nothing from the server's process, no process left.
"""

import textwrap

import pytest

from korvelproto.testing import Column, Kind, TypeCode, result_response
from terminal import gone, rest, spawn, wait_for_child

# A user's script that says "interrupted" when Ctrl-C reaches it; everything else it prints is a fault.
SCRIPT = """
    import os, signal, sys
    import korvelproto.demo
    from korvelproto.testing import ReferenceServer
    try:
        {body}
    except KeyboardInterrupt:
        print("interrupted")
"""

SERVING = {
    "demo.server() serving": """with korvelproto.demo.server() as address:
            print("serving", flush=True)
            signal.pause()""",
    "ReferenceServer serving": """with ReferenceServer():
            print("serving", flush=True)
            signal.pause()""",
}

STARTING = {
    "demo.server() starting": """with korvelproto.demo.server():
            signal.pause()""",
    "ReferenceServer starting": """with ReferenceServer():
            signal.pause()""",
}


def script(tmp_path, body: str) -> str:
    path = tmp_path / "user.py"
    path.write_text(textwrap.dedent(SCRIPT).format(body=body))
    return str(path)


@pytest.mark.parametrize("body", SERVING.values(), ids=SERVING.keys())
def test_ctrl_c_while_a_server_serves(tmp_path, body):
    terminal = spawn(script(tmp_path, body))
    server = wait_for_child(terminal.pid)
    terminal.expect_exact("serving\r\n")
    terminal.sendintr()
    assert rest(terminal) == "interrupted\n"
    assert terminal.exitstatus == 0 and gone(server)


@pytest.mark.parametrize("body", STARTING.values(), ids=STARTING.keys())
def test_ctrl_c_while_a_server_starts(tmp_path, body):
    terminal = spawn(script(tmp_path, body))
    server = wait_for_child(terminal.pid)  # started, still importing
    terminal.sendintr()
    assert rest(terminal) == "interrupted\n"
    assert terminal.exitstatus == 0 and gone(server)


def test_ctrl_c_while_the_command_line_demo_starts_its_server():
    terminal = spawn("-m", "korvelproto", "--demo")
    server = wait_for_child(terminal.pid)
    terminal.sendintr()
    assert rest(terminal) == "korvelproto: interrupted\n"
    assert terminal.exitstatus == 130 and gone(server)


def test_ctrl_c_while_the_command_line_waits_for_the_server(server):
    server.set_default(result_response([[Column("n", TypeCode.LONG, Kind.VECTOR, [1])]]),
                       stall_after=20, stall_seconds=60)
    terminal = spawn("-m", "korvelproto", "--port", server.port_text, "RETURN 1")
    try:
        server.wait_for_requests(1)
        terminal.sendintr()
        assert rest(terminal) == "korvelproto: interrupted\n"
    finally:
        server.release()
    assert terminal.exitstatus == 130
