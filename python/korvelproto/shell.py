"""``korvelproto shell``: an interactive shell on a server, or on the bundled demo server.

A query may span lines and ends with ";"; a line that starts with ":" is a command of the shell
(``COMMANDS``). Results are read through ``Client.query_arrow``, so every column the client reads
is shown, and written as the command line writes them. Ctrl-C cancels the running query and
returns to the prompt (at the prompt it clears the line), Ctrl-D leaves. A failed query prints one
line and the shell goes on: the client reconnects at the next query. On a terminal the input is
read with prompt_toolkit (history in a file, completion of the commands); otherwise line by line.
"""

import argparse
import os
import sys
import time
from collections.abc import Callable, Iterator
from contextlib import ExitStack
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, Any

from . import demo
from .cli import UsageError, make_client, one_line, parse_change_id, parse_seconds, write_result
from .client import Client
from .errors import KorvelError
from .parameter_arguments import params_of, parse_json_value
from .parameters import bind_parameters
from .result_columns import require

FORMATS = ("table", "csv", "jsonl")
PROMPT = "korvel> "
CONTINUATION = "   ...> "


@dataclass
class ShellState:
    """What the shell's commands change beside the client's own settings."""

    output_format: str
    max_rows: int | None
    timing: bool = False
    leaving: bool = False
    params: dict[str, Any] = field(default_factory=dict)
    """The parameters set by :param, bound into each query that has their $name."""


@dataclass(frozen=True)
class Command:
    """A command of the shell: what its argument is, what it does, and the words it completes."""

    argument: str
    description: str
    run: Callable[[Client, ShellState, str], str | None]
    choices: tuple[str, ...] = ()


def _graph(client: Client, state: ShellState, argument: str) -> str:
    if argument:
        client.graph = argument
    return f"graph: {client.graph}"


def _commit(client: Client, state: ShellState, argument: str) -> str:
    if argument:
        client.commit = argument
    return f"commit: {client.commit or 'head'}"


def _change(client: Client, state: ShellState, argument: str) -> str:
    if argument:
        client.change = _parsed(parse_change_id, argument)
    return f"change: {'head' if client.change is None else client.change}"


def _timeout(client: Client, state: ShellState, argument: str) -> str:
    if argument:
        seconds = None if argument == "none" else _parsed(parse_seconds, argument)
        client.connect_timeout = client.timeout = seconds
    return f"timeout: {'none' if client.timeout is None else f'{client.timeout:g} s'}"


def _format(client: Client, state: ShellState, argument: str) -> str:
    if argument:
        if argument not in FORMATS:
            raise UsageError(f"not a format: {argument!r} (one of {', '.join(FORMATS)})")
        state.output_format = argument
    return f"format: {state.output_format}"


def _timing(client: Client, state: ShellState, argument: str) -> str:
    if argument not in ("", "on", "off"):
        raise UsageError(f"not on or off: {argument!r}")
    state.timing = not state.timing if not argument else argument == "on"
    return f"timing: {'on' if state.timing else 'off'}"


def _param(client: Client, state: ShellState, argument: str) -> str:
    """Sets a parameter to a JSON value, drops it when no value follows the name, or lists the
    names; values are never shown, as no message shows one."""
    if not argument:
        return f"params: {', '.join('$' + name for name in state.params) or 'none'}"
    name, _, value = argument.partition(" ")
    if not value.strip():
        if name not in state.params:
            return f"param ${name}: not set"
        del state.params[name]
        return f"param ${name}: dropped"
    state.params[name] = _parsed(lambda text: parse_json_value(f"${name}", text), value.strip())
    return f"param ${name}: set"


def _help(client: Client, state: ShellState, argument: str) -> str:
    width = max(len(f"{name} {command.argument}") for name, command in COMMANDS.items())
    lines = ["A query ends with ';' and may span lines. Ctrl-C cancels the running query, Ctrl-D leaves.",
             "Commands (without an argument they show the setting):"]
    lines += [f"  {f'{name} {command.argument}'.ljust(width)}  {command.description}"
              for name, command in COMMANDS.items()]
    return "\n".join(lines)


def _quit(client: Client, state: ShellState, argument: str) -> None:
    state.leaving = True


COMMANDS = {
    ":graph": Command("[NAME]", "the graph that queries run on", _graph),
    ":commit": Command("[HASH|head]", "the commit that queries read (hexadecimal)", _commit, ("head",)),
    ":change": Command("[ID|head]", "the change id that queries read (decimal or 0x...)", _change, ("head",)),
    ":timeout": Command("[SECONDS|none]", "the limit of the connect and then of each query", _timeout,
                        ("none",)),
    ":format": Command("[table|csv|jsonl]", "how results are written", _format, FORMATS),
    ":timing": Command("[on|off]", "also show the time each query took here, end to end", _timing,
                       ("on", "off")),
    ":param": Command("[NAME [JSON]]", "a query parameter: $NAME in queries becomes the value; no value drops it",
                      _param),
    ":help": Command("", "this list", _help),
    ":quit": Command("", "leave the shell (as Ctrl-D does)", _quit),
}
"""The shell's commands by name, in the order :help lists them."""


def _parsed(parse: Callable[[str], Any], text: str) -> Any:
    try:
        return parse(text)
    except argparse.ArgumentTypeError as error:
        raise UsageError(str(error)) from None


def statement_complete(text: str) -> bool:
    """Whether the input is ready to run: empty, a command, or a query ended by ';'."""
    stripped = text.strip()
    return not stripped or stripped.startswith(":") or stripped.endswith(";")


def run_shell(args: argparse.Namespace) -> int:
    """Runs the shell with the parsed arguments of ``korvelproto shell``; returns the exit code."""
    if args.demo and (args.host is not None or args.port is not None):
        raise UsageError("--demo starts its own server; --host and --port do not apply")
    if not args.demo and args.port is None:
        raise UsageError("--port is required (or use --demo)")
    params = _parsed(params_of, args.param)
    require("pyarrow", "cli")
    with ExitStack() as stack:
        if args.demo:
            server = stack.enter_context(demo.start_server())
            host, port = server.host, server.port_text
            _print_demo_banner(host, port)
        else:
            host, port = args.host or "127.0.0.1", args.port
        client = stack.enter_context(make_client(host, port, args))
        state = ShellState(args.format, args.max_rows, params=params)
        print(f"korvelproto shell on {host}:{port}, graph {client.graph}; :help lists the commands")
        _connect(client)
        for text in _inputs(args.history):
            run_input(client, state, text, sys.stdout)
            if state.leaving:
                break
    return 0


def run_input(client: Client, state: ShellState, text: str, out: IO[str]) -> None:
    """Runs one input of the shell: a command or a query; a failure is one line, and so is a
    Ctrl-C, which ends the running query (the client closes its connection and the next query
    reconnects) or the writing of its result."""
    stripped = text.strip()
    try:
        if stripped.startswith(":"):
            _run_command(client, state, stripped, out)
        elif stripped.rstrip(";").strip():
            _run_query(client, state, stripped.rstrip(";").strip(), out)
    except (KorvelError, UsageError, ValueError) as error:
        out.write(f"error: {one_line(str(error))}\n")
    except KeyboardInterrupt:
        out.write("cancelled\n")
    out.flush()


def _run_command(client: Client, state: ShellState, text: str, out: IO[str]) -> None:
    name, _, argument = text.partition(" ")
    command = COMMANDS.get(name)
    if command is None:
        raise UsageError(f"unknown command {name!r} (:help lists the commands)")
    answer = command.run(client, state, argument.strip())
    if answer is not None:
        out.write(answer + "\n")


def _run_query(client: Client, state: ShellState, cypher: str, out: IO[str]) -> None:
    started = time.perf_counter()
    if not client.connected:
        client.connect()
    # The shell's parameters stay set across queries, so a query need not use them all.
    table = client.query_arrow(bind_parameters(cypher, state.params, ignore_unused=True))
    elapsed = time.perf_counter() - started
    write_result(table, state.output_format, state.max_rows, out, out)
    if state.timing:
        out.write(f"(took {elapsed * 1000:.1f} ms here)\n")


def _connect(client: Client) -> None:
    """Connects at the start, so that an unreachable server shows at once; the shell starts anyway."""
    try:
        client.connect()
    except KorvelError as error:
        print(f"error: {one_line(str(error))}")


def _print_demo_banner(host: str, port: str) -> None:
    print(f"demo server on {host}:{port}; its sample queries:")
    for sample in demo.sample_queries():
        print(f"  {sample.cypher};")


def history_path(given: str | None) -> Path:
    """The history file: the one given, else under $XDG_STATE_HOME (default ~/.local/state)."""
    if given:
        return Path(given).expanduser()
    state_home = os.environ.get("XDG_STATE_HOME") or os.path.join(os.path.expanduser("~"), ".local", "state")
    return Path(state_home) / "korvelproto" / "history"


def _inputs(history: str | None) -> Iterator[str]:
    """The inputs one by one until Ctrl-D or the end of the input."""
    if sys.stdin.isatty() and sys.stdout.isatty():
        return _prompted_inputs(history_path(history))
    return _piped_inputs(sys.stdin)


def _piped_inputs(lines: IO[str]) -> Iterator[str]:
    pending = ""
    for line in lines:
        pending += line
        if statement_complete(pending):
            yield pending
            pending = ""
    if pending.strip():
        yield pending


def _prompted_inputs(history: Path) -> Iterator[str]:
    require("prompt_toolkit", "cli")
    from prompt_toolkit import PromptSession
    from prompt_toolkit.history import FileHistory

    history.parent.mkdir(parents=True, exist_ok=True)
    session: PromptSession[str] = PromptSession(
        PROMPT, history=FileHistory(str(history)), completer=_completer(), complete_while_typing=False,
        multiline=True, key_bindings=_key_bindings(), prompt_continuation=CONTINUATION)
    while True:
        try:
            yield session.prompt()
        except KeyboardInterrupt:
            continue  # Ctrl-C at the prompt drops the line being typed
        except EOFError:
            return


def _key_bindings() -> Any:
    from prompt_toolkit.key_binding import KeyBindings

    bindings = KeyBindings()

    @bindings.add("enter")
    def _enter(event: Any) -> None:
        """Runs a complete input; otherwise the query goes on on the next line."""
        buffer = event.current_buffer
        if statement_complete(buffer.text):
            buffer.validate_and_handle()
        else:
            buffer.insert_text("\n")

    return bindings


def _completer() -> Any:
    from prompt_toolkit.completion import Completer, Completion

    class ShellCompleter(Completer):
        """The shell's commands at the start of a line, and the words their arguments take."""

        def get_completions(self, document: Any, complete_event: Any) -> Iterator[Any]:
            text = document.text_before_cursor
            if not text.startswith(":"):
                return
            name, blank, argument = text.partition(" ")
            if not blank:
                words: tuple[str, ...] = tuple(COMMANDS)
                typed = name
            elif name in COMMANDS:
                words, typed = COMMANDS[name].choices, argument
            else:
                return
            for word in words:
                if word.startswith(typed):
                    yield Completion(word, start_position=-len(typed))

    return ShellCompleter()
