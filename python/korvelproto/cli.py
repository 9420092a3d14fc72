"""The ``korvelproto`` command: runs one query on a server, or on the bundled demo server, and prints it.

The code of a client error follows from its class, by the table of error kinds
(``korvelproto.errors.ERROR_KINDS``); ``exit_codes()`` lists every code with its meaning, as
``--help`` and the README show them. Every failure is one line on stderr.
"""

import argparse
import getpass
import os
import sys
from typing import IO, Any, NoReturn

from . import __version__, demo
from .client import Client
from .errors import ERROR_KINDS, KorvelError, QueryCancelledError, ResultTooLargeError
from .output import summary, write_csv, write_jsonl, write_table
from .parameter_arguments import params_of, parse_param
from .progress_line import SHOW_AFTER_SECONDS, ProgressLine
from .result_columns import row_count

EXIT_SUCCESS = 0
# A fault of this program itself rather than of the client: any exception that is no client error.
EXIT_FAULT = 70


def exit_code(error_class: type[BaseException]) -> int:
    """The command's exit code for a client error of this class: its kind's, or its nearest kind's."""
    codes = {kind.error: kind.exit_code for kind in ERROR_KINDS}
    return next(codes[cls] for cls in error_class.__mro__ if cls in codes)


def exit_codes() -> list[tuple[int, str]]:
    """Every exit code of the command with what it means, in the order of the codes."""
    own = [(EXIT_SUCCESS, "success"), (EXIT_FAULT, "an unexpected fault of this program")]
    return sorted(own + [(kind.exit_code, kind.exit_meaning) for kind in ERROR_KINDS if kind.exit_meaning])


# Bad usage shares the code of bad settings; Ctrl-C that of a cancelled query.
EXIT_USAGE = exit_code(KorvelError)
EXIT_INTERRUPTED = exit_code(QueryCancelledError)

_DEFAULT_MAX_ROWS = 20
_NONE = 2**64 - 1
# Secrets come from the environment or a prompt, never from arguments, which other users may see.
PASSWORD_VARIABLE = "KORVELPROTO_PASSWORD"
TOKEN_VARIABLE = "KORVELPROTO_TOKEN"


class UsageError(Exception):
    """Arguments that do not make a valid command."""


def main(argv: list[str] | None = None) -> int:
    """Runs the command with ``argv`` (default: the process's arguments); returns the exit code.

    ``korvelproto shell ...`` starts the interactive shell (``korvelproto.shell``) instead.
    """
    arguments = sys.argv[1:] if argv is None else argv
    try:
        if arguments[:1] == ["shell"]:
            from .shell import run_shell  # imports prompt_toolkit, which only the shell needs
            return run_shell(shell_parser().parse_args(arguments[1:]))
        return _run(_parser().parse_args(arguments))
    except UsageError as error:
        return _fail(f"{error} (see --help)", EXIT_USAGE)
    except KorvelError as error:
        return _fail(str(error), exit_code(type(error)))
    except KeyboardInterrupt:
        return _fail("interrupted", EXIT_INTERRUPTED)
    except ImportError as error:  # an optional library is missing; the text says how to install it
        return _fail(str(error), EXIT_USAGE)
    except BrokenPipeError:
        # The reader of our output went away (as `| head` does); stay quiet about it.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except Exception as error:  # a fault of this program: still one line, never a traceback
        return _fail(f"internal error: {type(error).__name__}: {error}", EXIT_FAULT)


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="korvelproto",
        description="Run a Cypher query on a KorvelDB server and print the result with its column "
                    "types and the server's execution time. 'korvelproto shell --help': the "
                    "interactive shell.",
        epilog="Exit codes: " + "; ".join(f"{code} {meaning}" for code, meaning in exit_codes()) + ".")
    parser.add_argument("query", nargs="?",
                        help="the Cypher query ('-' reads it from standard input); with --demo the "
                             "name or number of a sample query (default: the first)")
    _add_connection_arguments(parser, "standard error")
    parser.add_argument("--list", action="store_true", help="with --demo: list the sample queries")
    parser.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                        help="show the rows and MB/s read on standard error (default: for a result that "
                             f"takes over {SHOW_AFTER_SECONDS:g} s, when standard error is a terminal)")
    parser.add_argument("--version", action="version", version=f"korvelproto {__version__}")
    return parser


def shell_parser() -> argparse.ArgumentParser:
    """The arguments of ``korvelproto shell``."""
    parser = _Parser(
        prog="korvelproto shell",
        description="An interactive shell on a KorvelDB server: queries end with ';' and may span "
                    "lines, :help lists the shell's commands, Ctrl-C cancels the running query, "
                    "Ctrl-D leaves.")
    _add_connection_arguments(parser, "a line after the rows")
    parser.add_argument("--history", metavar="FILE",
                        help="file of the shell's history, kept across sessions (default: "
                             "$XDG_STATE_HOME/korvelproto/history, else ~/.local/state/korvelproto/history)")
    return parser


def _add_connection_arguments(parser: argparse.ArgumentParser, summary_place: str) -> None:
    """The server, the query settings and the output, shared by the command and its shell, which
    write the summary of a CSV or JSON lines result to ``summary_place``."""
    parser.add_argument("--host", help="server host name or address (default: 127.0.0.1)")
    parser.add_argument("--port", help="server port (required unless --demo)")
    parser.add_argument("--graph", help="graph to query (default: the server's 'default')")
    parser.add_argument("--commit", help="commit hash to read, hexadecimal, or 'head' (default)")
    parser.add_argument("--change", type=parse_change_id,
                        help="change id to read, decimal or 0x-prefixed hexadecimal, or 'head' (default)")
    parser.add_argument("--format", choices=("table", "csv", "jsonl"), default="table",
                        help="output format (default: table); csv and jsonl write the column "
                             f"types and the server's time to {summary_place}")
    parser.add_argument("--timeout", type=parse_seconds,
                        help="seconds the connect, and then the query, may take at most (default: no limit)")
    parser.add_argument("--max-rows", type=_row_limit, default=_DEFAULT_MAX_ROWS,
                        help=f"rows shown by the table format, 0 for all (default: {_DEFAULT_MAX_ROWS})")
    parser.add_argument("--max-result-bytes", type=_byte_count, default=None, metavar="BYTES",
                        help="the most memory the result may be built into, its Python objects "
                             "included (default: no limit); a larger one fails with exit code "
                             f"{exit_code(ResultTooLargeError)}")
    parser.add_argument("--demo", action="store_true",
                        help="start the bundled reference server with a sample graph and query it")
    parser.add_argument("--param", action="append", type=parse_param, default=[], metavar="NAME=JSON",
                        help="a query parameter: $NAME in the query becomes the JSON value (42, 1.5, "
                             "true, null, '\"text\"', [1, 2], {\"k\": 1}); may be given again")
    tls = parser.add_argument_group("TLS")
    tls.add_argument("--tls", action="store_true",
                     help="speak TLS; the server's certificate chain and name are verified")
    tls.add_argument("--tls-ca-file", metavar="FILE",
                     help="CA certificates (PEM) to verify the server against (default: the system's)")
    tls.add_argument("--tls-server-name", metavar="NAME",
                     help="the name the server's certificate must carry (default: --host)")
    tls.add_argument("--tls-cert-file", metavar="FILE", help="the client's certificate chain (PEM)")
    tls.add_argument("--tls-key-file", metavar="FILE", help="the client certificate's key (PEM)")
    tls.add_argument("--tls-no-verify", action="store_true",
                     help="UNSAFE: do not verify the server; anyone in between can read and change everything")
    parser.add_argument("--user", metavar="NAME",
                        help=f"send HTTP Basic credentials of this user; the password is read from "
                             f"${PASSWORD_VARIABLE}, else asked for")
    parser.add_argument("--token", action="store_true",
                        help=f"send an HTTP Bearer token, read from ${TOKEN_VARIABLE}, else asked for")


def _run(args: argparse.Namespace) -> int:
    if args.list and not args.demo:
        raise UsageError("--list lists the sample queries of --demo and needs it")
    if args.demo:
        return _run_demo(args)
    if args.port is None:
        raise UsageError("--port is required (or use --demo)")
    if args.query is None:
        raise UsageError("a query is required")
    cypher = sys.stdin.read() if args.query == "-" else args.query
    _query_and_print(args.host or "127.0.0.1", args.port, cypher, args)
    return EXIT_SUCCESS


def _run_demo(args: argparse.Namespace) -> int:
    if args.host is not None or args.port is not None:
        raise UsageError("--demo starts its own server; --host and --port do not apply")
    if args.list:
        _list_samples(sys.stdout)
        return EXIT_SUCCESS
    try:
        sample = demo.find_sample(args.query or "1")
    except KeyError as error:
        raise UsageError(error.args[0]) from None
    info = sys.stdout if args.format == "table" else sys.stderr
    with demo.start_server() as server:
        info.write(f"demo server on {server.host}:{server.port}, sample query {sample.name!r}:\n"
                   f"  {sample.cypher}\n\n")
        info.flush()
        _query_and_print(server.host, server.port_text, sample.cypher, args)
    return EXIT_SUCCESS


def _list_samples(out: IO[str]) -> None:
    out.write("Sample queries of the demo (run one with: korvelproto --demo NAME):\n")
    for number, sample in enumerate(demo.sample_queries(), start=1):
        out.write(f"  {number}. {sample.name}: {sample.description}\n     {sample.cypher}\n")


def _query_and_print(host: str, port: str, cypher: str, args: argparse.Namespace) -> None:
    try:
        params = params_of(args.param)
    except argparse.ArgumentTypeError as error:
        raise UsageError(str(error)) from None
    line = progress_line(args.progress, sys.stderr)
    try:
        with make_client(host, port, args) as client:
            client.connect()
            table = client.query_arrow(cypher, params, progress=line)
    finally:
        if line is not None:
            line.close()
    write_result(table, args.format, args.max_rows, sys.stdout, sys.stderr)


def progress_line(wanted: bool | None, out: IO[str]) -> ProgressLine | None:
    """The progress line that --progress / --no-progress ask for; without either, one for a result
    that takes long, when ``out`` is a terminal."""
    if wanted is None:
        return ProgressLine(out) if out.isatty() else None
    return ProgressLine(out, show_after=0.0) if wanted else None


def make_client(host: str, port: str, args: argparse.Namespace) -> Client:
    """A client (not connected yet) with the settings of the command line."""
    return Client(host, port, graph=args.graph, commit=args.commit, change=args.change,
                  connect_timeout=args.timeout, timeout=args.timeout, max_result_bytes=args.max_result_bytes,
                  tls=args.tls or args.tls_no_verify, tls_verify=not args.tls_no_verify, tls_ca_file=args.tls_ca_file,
                  tls_cert_file=args.tls_cert_file, tls_key_file=args.tls_key_file,
                  tls_server_name=args.tls_server_name, **credentials(args))



def credentials(args: argparse.Namespace) -> dict[str, Any]:
    """The ``auth`` or ``token`` setting that --user or --token ask for, read from the environment
    or, where it has none, asked for without echo."""
    if args.user is not None and args.token:
        raise UsageError("--user and --token are two kinds of credentials: give one")
    if args.user is not None:
        return {"auth": (args.user, _secret(PASSWORD_VARIABLE, f"Password for {args.user}: "))}
    if args.token:
        return {"token": _secret(TOKEN_VARIABLE, "Token: ")}
    return {}


def _secret(variable: str, prompt: str) -> str:
    value = os.environ.get(variable)
    if value is not None:
        return value
    if not _has_terminal():
        # getpass would read standard input instead, echoing the secret and taking the query's input.
        raise UsageError(f"no terminal to ask for the secret on: set ${variable}")
    return getpass.getpass(prompt)


def _has_terminal() -> bool:
    """Whether the process has a terminal that getpass can ask on without echo."""
    if os.name == "nt":
        return sys.stdin.isatty()  # getpass reads the console there
    try:
        with open("/dev/tty", "rb"):
            return True
    except OSError:
        return False


def write_result(table: Any, output_format: str, max_rows: int | None, out: IO[str], info: IO[str]) -> None:
    """The query's table in the format; for CSV and JSON lines the summary line goes to ``info``."""
    if output_format == "table":
        write_table(table, out, max_rows)
        return
    result = (write_csv if output_format == "csv" else write_jsonl)(table, out)
    out.flush()
    info.write(f"({summary(result, row_count(result))})\n")


def parse_change_id(text: str) -> int | None:
    """A change id argument: decimal, 0x-prefixed hexadecimal or 'head' (None)."""
    if text == "head":
        return None
    try:
        value = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a change id: {text!r}") from None
    if not 0 <= value <= _NONE:
        raise argparse.ArgumentTypeError(f"change id out of range: {text!r}")
    return value


def _byte_count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a byte count: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"byte count must not be negative: {text!r}")
    return value


def _row_limit(text: str) -> int | None:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a row count: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"row count must not be negative: {text!r}")
    return value or None


def parse_seconds(text: str) -> float:
    """A positive finite number of seconds."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"seconds must be positive: {text!r}")
    return value


def _fail(message: str, code: int) -> int:
    sys.stderr.write(f"korvelproto: {one_line(message)}\n")
    return code


def one_line(message: str) -> str:
    """A message of several lines as one."""
    return " ".join(part.strip() for part in message.splitlines() if part.strip())
