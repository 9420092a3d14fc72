// The Arrow C stream (ArrowArrayStream) of a PyResultStream, for consumers of the Arrow PyCapsule
// interface (pyarrow, polars, duckdb).
#pragma once

#include "storage/arrow/ArrowCDataInterface.h"

#include <nanobind/nanobind.h>

namespace pybindings {

class PyResultStream;

// Fills `out` with a stream that reads the batches of `stream`, whose Python object `owner` it
// keeps alive until its release; its release abandons the query unless it has ended. Consumers may
// call it from any thread, with or without the interpreter lock.
//
// A failure returns EIO, and get_last_error gives the error's class, message, and for a rejected
// query its status and code (failureText). A Python exception raised by a signal handler while the
// read waits (Ctrl-C's KeyboardInterrupt) instead ends the stream and is raised again, as it is,
// by the interpreter right after the consumer returns to Python code: an error return would come
// out of pyarrow or polars as their own OSError or ComputeError, and the interpreter checks for
// signals only when code returns normally. A consumer that writes what it read before returning
// (a dataset writer) may so have written the part before the interrupt.
void exportStream(nanobind::object owner, PyResultStream* stream, ArrowArrayStream* out);

}  // namespace pybindings
