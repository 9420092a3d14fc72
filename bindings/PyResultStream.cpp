// A query's result as Arrow PyCapsules: the schema, one array per batch, or the whole C stream.
#include "bindings/PyResultStream.h"

#include "bindings/ArrowCapsules.h"
#include "bindings/ArrowStreamExport.h"
#include "bindings/PyKorvelClient.h"
#include "errors/KorvelException.h"
#include "net/korvel_proto_client/ResultStreamReader.h"

#include <utility>

namespace pybindings {

// Hands a query's result to Python as Arrow capsules, either batch by batch or as one C stream.
// Both ways read through readBatch(), which asks the client for the next batch and then has
// noteProgress() copy the reader's state into _ended and _time. Once streamCapsule() has set
// _handedOver, nextArrayCapsule() and a second export are refused.
PyResultStream::PyResultStream(nb::object clientObject, PyKorvelClient* client,
                             std::unique_ptr<net::proto::ResultStreamReader> reader)
    : _clientObject(std::move(clientObject)), _client(client), _reader(std::move(reader)), _schema(_reader->schema()),
      _constantColumns(_reader->constantColumns()) {
    noteProgress();
}

// Defined here because the header only forward-declares ResultStreamReader, which unique_ptr needs
// complete to delete. _reader is destroyed before _clientObject, so the client is still referenced
// at that point.
PyResultStream::~PyResultStream() = default;

nb::capsule PyResultStream::schemaCapsule() const {
    auto schema = std::make_unique<ArrowSchema>();
    db::arrow::exportSchema(_schema, schema.get());
    return pybindings::schemaCapsule(std::move(schema));
}

nb::object PyResultStream::nextArrayCapsule() {
    if (_handedOver) {
        throw KorvelException("The stream was handed over to a consumer of its Arrow C stream");
    }
    auto array = std::make_unique<ArrowArray>();
    if (!readBatch(array.get())) {
        return nb::none();
    }
    return arrayCapsule(std::move(array));
}

nb::capsule PyResultStream::streamCapsule() {
    if (_handedOver) {
        throw KorvelException("The stream was handed over to a consumer of its Arrow C stream");
    }
    // A result read to its end may still be exported; only one that stopped being open before its
    // end is refused.
    if (!_ended && !_reader->isOpen()) {
        throw KorvelException("The query's result is no longer open on this client");
    }
    auto stream = std::make_unique<ArrowArrayStream>();
    exportStream(nb::borrow(nb::find(this)), this, stream.get());
    // Set after the export, so that if exportStream throws, batches can still be read one by one.
    _handedOver = true;
    return pybindings::streamCapsule(std::move(stream));
}

bool PyResultStream::close() { return !_ended && _client->abandonResultStream(*_reader); }

bool PyResultStream::readBatch(ArrowArray* out) {
    try {
        const bool delivered = _client->nextStreamBatch(*_reader, out);
        noteProgress();
        return delivered;
    } catch (...) {
        // A failed read can end the result too, so the state is taken over before the error goes
        // on.
        noteProgress();
        throw;
    }
}

void PyResultStream::noteProgress() {
    _ended = _reader->ended();
    if (_ended) {
        _time = static_cast<double>(_reader->outcome().time);
    }
}

}  // namespace pybindings
