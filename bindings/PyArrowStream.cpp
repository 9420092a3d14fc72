// A query's result as Arrow PyCapsules: the schema, one array per batch, or the whole C stream.
#include "bindings/PyArrowStream.h"

#include "bindings/ArrowCapsules.h"
#include "bindings/PyKorvelClient.h"
#include "errors/KorvelException.h"
#include "net/korvel_proto_client/ArrowResultReader.h"

#include <cerrno>
#include <string>
#include <utility>

namespace pybindings {

namespace {

// The private data of an exported Arrow C stream.
struct StreamState {
    // Declared before the reader on purpose: members are destroyed in reverse order, so the reader
    // goes while the client it reads through is still held.
    nb::object clientObject;
    PyKorvelClient* client;
    std::unique_ptr<net::proto::ArrowResultReader> reader;
    // A copy of its own, so get_schema answers at any point of the stream without touching the
    // reader.
    db::arrow::ArrowField schema;
    std::string lastError;
};

StreamState& stateOf(ArrowArrayStream* stream) { return *static_cast<StreamState*>(stream->private_data); }

// Called through a C function pointer, so no exception may leave it: a failure becomes an errno
// value, with its text kept for getLastError.
int getSchema(ArrowArrayStream* stream, ArrowSchema* out) {
    try {
        db::arrow::exportSchema(stateOf(stream).schema, out);
        return 0;
    } catch (const std::exception& e) {
        stateOf(stream).lastError = e.what();
        return ENOMEM;
    }
}

// Consumers may call from any thread, with or without the interpreter lock; reading runs Python
// signal handlers, so it takes the lock.
int getNext(ArrowArrayStream* stream, ArrowArray* out) {
    // nextArrowBatch releases the lock again while it waits for data, which requires that this
    // thread holds it first.
    nb::gil_scoped_acquire lock;
    StreamState& state = stateOf(stream);
    try {
        if (!state.client->nextArrowBatch(*state.reader, out)) {
            // The Arrow C stream has no separate end code: success with a null release means there
            // are no more batches.
            out->release = nullptr;
        }
        return 0;
    } catch (const std::exception& e) {
        // Also a Python exception raised by a signal handler (nb::python_error), which is dropped.
        state.lastError = e.what();
        return EIO;
    }
}

// The text belongs to the state, so the pointer holds until a later failure overwrites it or the
// stream is released. A success does not clear it.
const char* getLastError(ArrowArrayStream* stream) {
    const std::string& error = stateOf(stream).lastError;
    return error.empty() ? nullptr : error.c_str();
}

// Deleting the state drops a Python reference, which needs the lock whatever thread the consumer
// releases from.
void releaseStream(ArrowArrayStream* stream) {
    nb::gil_scoped_acquire lock;
    delete static_cast<StreamState*>(stream->private_data);
    // A null release is how the Arrow C interface marks a structure as released.
    stream->release = nullptr;
}

}  // namespace

// The schema and the constant columns are read through _reader, as the parameter is already moved
// from; this relies on _reader being declared before them.
PyArrowStream::PyArrowStream(nb::object clientObject, PyKorvelClient* client,
                             std::unique_ptr<net::proto::ArrowResultReader> reader)
    : _clientObject(std::move(clientObject)), _client(client), _reader(std::move(reader)), _schema(_reader->schema()),
      _constantColumns(_reader->constantColumns()) {}

// Defined here because the header only forward-declares ArrowResultReader, and deleting one needs
// the full type.
PyArrowStream::~PyArrowStream() = default;

// Uses the stored schema, so it works after streamCapsule has given the reader away.
nb::capsule PyArrowStream::schemaCapsule() const {
    auto schema = std::make_unique<ArrowSchema>();
    db::arrow::exportSchema(_schema, schema.get());
    // Qualified, because the member of the same name hides the free function.
    return pybindings::schemaCapsule(std::move(schema));
}

nb::object PyArrowStream::nextArrayCapsule() {
    auto array = std::make_unique<ArrowArray>();
    if (!_client->nextArrowBatch(reader(), array.get())) {
        return nb::none();
    }
    return arrayCapsule(std::move(array));
}

nb::capsule PyArrowStream::streamCapsule() {
    // The copies are made before the reader moves, so a failure here leaves this object able to
    // read on. The second reference to the client lets the consumer outlive this object.
    auto state = std::make_unique<StreamState>(StreamState{_clientObject, _client, nullptr, _schema, {}});
    state->reader = std::move(_reader);
    _handedOver = true;
    auto stream = std::make_unique<ArrowArrayStream>();
    stream->get_schema = getSchema;
    stream->get_next = getNext;
    stream->get_last_error = getLastError;
    stream->release = releaseStream;
    // From here on releaseStream is what deletes the state.
    stream->private_data = state.release();
    return pybindings::streamCapsule(std::move(stream));
}

// After a handover _reader is null, so this returns false and leaves the query to the consumer.
// During another call on an open query it throws "close called while a query of this client is
// running".
bool PyArrowStream::close() { return _reader && _client->abandonArrowResult(*_reader); }

// Also None after a handover, even once the consumer has read to the end.
std::optional<double> PyArrowStream::time() const {
    if (!_reader || !_reader->ended()) {
        return std::nullopt;
    }
    return static_cast<double>(_reader->outcome().time);
}

bool PyArrowStream::ended() const { return _reader && _reader->ended(); }

// Reading after a handover must fail loudly, as a null _reader would be dereferenced; close, time
// and ended test _reader themselves and don't throw for it.
net::proto::ArrowResultReader& PyArrowStream::reader() {
    if (_handedOver) {
        throw KorvelException("The stream was handed over to a consumer of its Arrow C stream");
    }
    return *_reader;
}

}  // namespace pybindings
