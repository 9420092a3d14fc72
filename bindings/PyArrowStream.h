// pybindings::PyArrowStream: the object behind a Python ArrowStream, a query's result read as
// Arrow record batches through PyCapsules.
#pragma once

#include "storage/arrow/ArrowField.h"

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <vector>

namespace net::proto {
class ArrowResultReader;
}

namespace pybindings {

namespace nb = nanobind;

class PyKorvelClient;

// Holds the Python client object, so that the client outlives the stream, and the reader of the
// open query. Batches leave either one by one (nextArrayCapsule) or all at once to a consumer of
// the Arrow C stream (streamCapsule), which then owns the reader. While the query is open the
// client runs no other. A query that the server rejected raises the error `query` raises for it
// (KorvelException "<STATUS_NAME>: <server text>"), once, where its ERROR packet comes.
class PyArrowStream {
public:
    PyArrowStream(nb::object clientObject, PyKorvelClient* client,
                  std::unique_ptr<net::proto::ArrowResultReader> reader);
    // Abandons the query if it is still open (closing the connection).
    ~PyArrowStream();
    PyArrowStream(const PyArrowStream&) = delete;
    PyArrowStream& operator=(const PyArrowStream&) = delete;

    // A new "arrow_schema" capsule of the result's schema (a struct of the columns).
    nb::capsule schemaCapsule() const;
    // An "arrow_array" capsule of the next batch (a struct array), or None after the last.
    nb::object nextArrayCapsule();
    // An "arrow_array_stream" capsule of the batches not read yet, which the consumer owns from
    // then on; this object reads no more (KorvelException "The stream was handed over to a
    // consumer of its Arrow C stream").
    nb::capsule streamCapsule();
    // Abandons the query unless it has ended; returns whether that closed the connection.
    bool close();
    // The server's execution time once the result has ended, else None.
    std::optional<double> time() const;
    bool ended() const;
    // Positions of the constant columns.
    std::vector<size_t> constantColumns() const { return _constantColumns; }

private:
    net::proto::ArrowResultReader& reader();

    nb::object _clientObject;
    PyKorvelClient* _client;
    std::unique_ptr<net::proto::ArrowResultReader> _reader;
    db::arrow::ArrowField _schema;
    std::vector<size_t> _constantColumns;
    bool _handedOver = false;
};

}  // namespace pybindings
