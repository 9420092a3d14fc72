"""Python package around the native KorvelDB protocol client ``_korvelproto``.

Here against the bundled demo server; give your server's host and port to ``connect`` instead:

>>> import korvelproto
>>> import korvelproto.demo
>>> PEOPLE = "MATCH (p:Person) RETURN id(p) AS id, p.name AS name, p.age AS age, p.score AS score, p.embedding AS embedding"
>>> with korvelproto.demo.server() as (host, port), korvelproto.connect(host, port, graph="social") as client:
...     result = client.query(PEOPLE)  # {"data", "dtypes", "time"}
...     frame = client.query_df(PEOPLE)  # pandas.DataFrame
>>> result["dtypes"]["age"], frame.shape
('Int64', (300, 5))

pandas, pyarrow and polars are optional and imported only by the calls that need them.
"""

from . import errors
from .arrow_conversion import to_arrow
from .client import Client, connect
from .client_description import describe
from .connection_settings import ConnectionSettings
from .credentials import InsecureCredentialsWarning
from .errors import *  # noqa: F403  the error classes and STATUS_CODES, listed once, in errors.py
from .pandas_conversion import to_pandas
from .parameters import Parameters, bind_parameters
from .partitions import Partition, Partitions
from .partitioned_read import PartitionBatch, PartitionedRead, read_arrow, stream_partitions
from .polars_conversion import to_polars
from .pool import Pool
from .pool_core import PoolStats
from .progress import Progress, ProgressCallback, ProgressOption
from .progress_bar import ProgressBar
from .query_hooks import QueryEvent, QueryHook, QueryHookHandle, add_query_hook, remove_query_hook
from .query_result import ColumnValues, QueryResult
from .result_stream import ResultStream

__version__ = "0.1.0"

__all__ = ["Client", "ColumnValues", "ConnectionSettings", "InsecureCredentialsWarning", "Parameters", "Partition", "Partitions", "QueryResult", "ResultStream", "bind_parameters", "connect", "to_arrow",
           "to_pandas", "to_polars"]
__all__ += ["PartitionBatch", "PartitionedRead", "read_arrow", "stream_partitions"]
__all__ += errors.__all__
__all__ += ["Pool", "PoolStats"]
__all__ += ["Progress", "ProgressBar", "ProgressCallback", "ProgressOption", "QueryEvent", "QueryHook",
            "QueryHookHandle", "add_query_hook", "describe", "remove_query_hook"]
