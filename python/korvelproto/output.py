"""Writing a query's Arrow table (``Client.query_arrow``) as an aligned text table, CSV or JSON lines,
for the command line and its shell."""

import csv
import json
import math
from typing import IO, Any

import numpy as np

from .query_result import QueryResult
from .result_columns import NULLABLE_DTYPES, bool_values, columns, row_count
from .table_rows import table_result

# Numbers, but not booleans, line up on the right.
_RIGHT_ALIGNED = {name for name, element in NULLABLE_DTYPES.items() if element is not np.bool_}
_CELL_WIDTH = 48
_EMBEDDING_SHOWN = 3
_VISIBLE_CONTROLS = str.maketrans({"\n": "\\n", "\r": "\\r", "\t": "\\t"})


def write_table(table: Any, out: IO[str], max_rows: int | None) -> None:
    """Column names, their types, a rule, the rows (at most ``max_rows``), then a summary line."""
    total = table.num_rows
    shown = total if max_rows is None else min(total, max_rows)
    result = table_result(table.slice(0, shown))
    header = [(name, dtype) for name, dtype, _ in columns(result)]
    cells = [[_table_cell(value) for value in _python_values(dtype, values)]
             for _, dtype, values in columns(result)]
    widths = [max([len(name), len(dtype), *map(len, column)]) for (name, dtype), column in zip(header, cells)]
    right = [dtype in _RIGHT_ALIGNED for _, dtype in header]

    def line(texts: list[str]) -> str:
        padded = [text.rjust(width) if r else text.ljust(width) for text, width, r in zip(texts, widths, right)]
        return "  ".join(padded).rstrip()

    if header:
        out.write(line([name for name, _ in header]) + "\n")
        out.write(line([dtype for _, dtype in header]) + "\n")
        out.write("  ".join("-" * width for width in widths) + "\n")
        for row in range(shown):
            out.write(line([column[row] for column in cells]) + "\n")
    if shown < total:
        out.write(f"... {total - shown} more rows (--max-rows 0 shows all)\n")
    out.write(f"({summary(result, total)})\n")


def write_csv(table: Any, out: IO[str]) -> QueryResult:
    """A header row of column names, then one row per result row; null is an empty field.
    Returns the rows written, as a result dictionary."""
    result = table_result(table)
    row_count(result)
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(result["data"].keys())
    values = [[_csv_cell(value) for value in _python_values(dtype, column)] for _, dtype, column in columns(result)]
    writer.writerows(zip(*values))
    return result


def write_jsonl(table: Any, out: IO[str]) -> QueryResult:
    """One JSON object per row, keyed by column name; null and non-finite numbers are null.
    Returns the rows written, as a result dictionary."""
    result = table_result(table)
    row_count(result)
    names = list(result["data"].keys())
    values = [[_json_value(value) for value in _python_values(dtype, column)] for _, dtype, column in columns(result)]
    for row in zip(*values):
        out.write(json.dumps(dict(zip(names, row)), ensure_ascii=False, allow_nan=False) + "\n")
    return result


def summary(result: QueryResult, rows: int) -> str:
    """"N rows; name Type, ...; server time T": the row count, column types and the server's time."""
    types = ", ".join(f"{name} {dtype}" for name, dtype in result["dtypes"].items())
    noun = "row" if rows == 1 else "rows"
    return f"{rows} {noun}; {types or 'no columns'}; server time {result['time']:g}"


def _python_values(dtype: str, values) -> list:
    """The column as a list of Python values; embeddings stay float32 arrays."""
    if isinstance(values, np.ndarray):
        return (bool_values(values) if dtype == "Bool" else values).tolist()
    return list(values)


def _table_cell(value: Any) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        return _float_text(value)
    if isinstance(value, np.ndarray):
        return _embedding_text(value)
    if isinstance(value, list):
        return _shorten("[" + ", ".join(map(_entry_text, value)) + "]")
    return _shorten(str(value).translate(_VISIBLE_CONTROLS))


def _entry_text(entry: Any) -> str:
    """An entry of an entity list ("node 5") or of an identifier list ("5")."""
    return f"{entry['type']} {entry['id']}" if isinstance(entry, dict) else str(entry)


def _float_text(value: float) -> str:
    text = format(value, ".6g")
    # Keep a whole number recognisable as a float ("12.0", not "12"); nan and inf stay as they are.
    return text if any(mark in text for mark in ".eni") else text + ".0"


def _embedding_text(values: np.ndarray) -> str:
    shown = ", ".join(format(float(v), ".3g") for v in values[:_EMBEDDING_SHOWN])
    if len(values) <= _EMBEDDING_SHOWN:
        return f"[{shown}]"
    return f"[{shown}, ...] ({len(values)})"


def _shorten(text: str) -> str:
    return text if len(text) <= _CELL_WIDTH else text[:_CELL_WIDTH - 3] + "..."


def _csv_cell(value: Any) -> Any:
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (np.ndarray, list)):
        return json.dumps(_json_value(value), ensure_ascii=False, allow_nan=False)
    return value


def _json_value(value: Any) -> Any:
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, np.ndarray):
        # str() of a float32 is its shortest text, which keeps 0.1 from becoming 0.10000000149011612.
        return [float(str(v)) if math.isfinite(v) else None for v in value]
    return value
