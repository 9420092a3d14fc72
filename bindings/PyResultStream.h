// pybindings::PyResultStream: the object behind a Python ResultStream, a query's result read as
// Arrow record batches through PyCapsules.
#pragma once

#include "storage/arrow/ArrowCDataInterface.h"
#include "storage/arrow/ArrowField.h"

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <vector>

namespace net::proto {
class ResultStreamReader;
}

namespace pybindings {

namespace nb = nanobind;

class PyKorvelClient;

// Holds the Python client object, so that the client outlives the stream, and the reader of the
// open query. Batches leave either one by one (nextArrayCapsule) or all at once to one consumer of
// the Arrow C stream (streamCapsule), which then reads them alone. While the query is open the
// client runs no other. A query that the server rejected raises the error `query` raises for it
// (KorvelException "<STATUS_NAME>: <server text>"), once, where its ERROR packet comes. Every
// member is called with the interpreter lock held.
class PyResultStream {
public:
    PyResultStream(nb::object clientObject, PyKorvelClient* client,
                  std::unique_ptr<net::proto::ResultStreamReader> reader);
    // Abandons the query if it is still open (closing the connection).
    ~PyResultStream();
    PyResultStream(const PyResultStream&) = delete;
    PyResultStream& operator=(const PyResultStream&) = delete;

    // A new "arrow_schema" capsule of the result's schema (a struct of the columns).
    nb::capsule schemaCapsule() const;
    // An "arrow_array" capsule of the next batch (a struct array), or None after the last. After
    // the hand-over to a C stream consumer it throws KorvelException "The stream was handed over
    // to a consumer of its Arrow C stream".
    nb::object nextArrayCapsule();
    // An "arrow_array_stream" capsule of the batches not read yet (ArrowStreamExport.h), which
    // keeps this object alive; from then on only its consumer reads. Refused with KorvelException
    // once it was handed over (the text above), and when the client has closed the query's
    // connection ("The query's result is no longer open on this client").
    nb::capsule streamCapsule();
    // Abandons the query unless it has ended; returns whether that closed the connection.
    bool close();
    // The server's execution time once the result has ended, else None; whoever read it.
    std::optional<double> time() const { return _time; }
    bool ended() const { return _ended; }
    // Positions of the constant columns.
    std::vector<size_t> constantColumns() const { return _constantColumns; }

    // For the C stream's consumer: the next batch into `out`; false after the last.
    bool readBatch(ArrowArray* out);
    const db::arrow::ArrowField& schema() const { return _schema; }

private:
    // Takes the reader's state over once a read has returned (with the lock held), so that
    // `time` and `ended` never look at a reader that another thread reads.
    void noteProgress();

    nb::object _clientObject;
    PyKorvelClient* _client;
    std::unique_ptr<net::proto::ResultStreamReader> _reader;
    db::arrow::ArrowField _schema;
    std::vector<size_t> _constantColumns;
    bool _handedOver = false;
    bool _ended = false;
    std::optional<double> _time;
};

}  // namespace pybindings
