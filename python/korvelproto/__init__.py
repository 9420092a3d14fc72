"""Python package around the native KorvelDB protocol client ``_korvelproto``.

    import korvelproto

    with korvelproto.connect("127.0.0.1", 8080, graph="social") as client:
        result = client.query("MATCH (p:Person) RETURN p.name, p.age")  # {"data", "dtypes", "time"}
        frame = client.query_df("MATCH (p:Person) RETURN p.name, p.age")  # pandas.DataFrame

pandas, pyarrow and polars are optional and imported only by the calls that need them.
"""

from . import errors
from .arrow_conversion import to_arrow
from .client import Client, connect
from .errors import *  # noqa: F403  the error classes and STATUS_CODES, listed once, in errors.py
from .pandas_conversion import to_pandas
from .polars_conversion import to_polars
from .query_result import ColumnValues, QueryResult
from .result_stream import ResultStream

__version__ = "0.1.0"

__all__ = ["Client", "ColumnValues", "QueryResult", "ResultStream", "connect", "to_arrow", "to_pandas", "to_polars"]
__all__ += errors.__all__
