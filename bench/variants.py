"""Which readers exist, which shapes each one reads, and how each is made."""

from arrow_readers import ArrowBufferReader, ArrowStreamReader, ClientReader, FrameFromArrowReader, StreamReader
from readers import ArrowReader, NativeRawReader, NativeReader, PythonReader, RawSocketReader
from shapes import ShapeMeta

VARIANTS = ("A", "A-native", "B", "B-buffer", "B-arrow", "C", "D", "E", "E-stream", "E-pandas", "B-pandas", "E-polars",
            "B-polars")
"""Every reader, in the order they read each shape within a round."""

ARROW_IPC_READERS = {"B", "B-buffer", "B-arrow", "B-pandas", "B-polars"}
"""Readers of the Arrow IPC stream instead of the protocol response."""

BATCHED_READERS = {"A", "A-native", "B-buffer", "B-arrow", "D", "E", "E-stream"}
"""Readers of the shapes sent in 8 and 64 batches: those of the batch targets and their references."""

FRAME_READERS = {"E-pandas", "B-pandas", "E-polars", "B-polars"}
"""Readers of data frames, compared with each other where the shape also has an Arrow stream."""

ALL_TYPES_READERS = BATCHED_READERS | FRAME_READERS
"""Readers of the shape with every column type (B and C have no conversion for all of them)."""


def make_reader(variant: str, port: int, buffer_bytes: int):
    makers = {
        "A": lambda: RawSocketReader(port, buffer_bytes),
        "A-native": lambda: NativeRawReader(port, buffer_bytes),
        "B": lambda: ArrowReader(port),
        "B-buffer": lambda: ArrowBufferReader(port),
        "B-arrow": lambda: ArrowStreamReader(port),
        "C": lambda: PythonReader(port),
        "D": lambda: NativeReader(port),
        "E": lambda: ClientReader(port, "query_arrow"),
        "E-stream": lambda: StreamReader(port),
        "E-pandas": lambda: ClientReader(port, "query_df"),
        "B-pandas": lambda: FrameFromArrowReader(port, "pandas"),
        "E-polars": lambda: ClientReader(port, "query_polars"),
        "B-polars": lambda: FrameFromArrowReader(port, "polars"),
    }
    if variant not in makers:
        raise ValueError(f"unknown reader {variant!r}")
    return makers[variant]()


def runs_shape(variant: str, meta: ShapeMeta) -> bool:
    """Whether the reader reads the shape (only a stream reads the streamed one whole)."""
    if meta.streamed:
        return variant == "E-stream"
    if variant in ARROW_IPC_READERS | FRAME_READERS and meta.arrow_query is None:
        return False
    if meta.batches > 1:
        return variant in BATCHED_READERS
    if meta.base == "all_types":
        return variant in ALL_TYPES_READERS
    return True


def wire_bytes(variant: str, meta: ShapeMeta) -> int:
    """Bytes the reader receives for the shape."""
    return meta.arrow_wire_bytes if variant in ARROW_IPC_READERS else meta.wire_bytes
