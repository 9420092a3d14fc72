// A partitioned read for Python: the loans of the clients and the events as Python objects.
#include "bindings/PyPartitionedRead.h"

#include "bindings/ArrowCapsules.h"
#include "bindings/PyKorvelClient.h"
#include "bindings/PythonSignals.h"

#include <functional>
#include <utility>

namespace pybindings {

using net::proto::PartitionEvent;

// Borrows a connection from each client, lets one PartitionedReader read over all of them, and
// turns its events into Python tuples. Loans are collected in _lent one by one, so if the third of
// three clients refuses, the first two are given back. _clientObjects holds the references that
// keep the raw pointers in _lent valid. nextEvent() waits for the reader, and close() stops it
// before ending the loans.
PyPartitionedRead::PyPartitionedRead(const std::vector<nb::object>& clients, std::vector<std::string> queries,
                                     size_t queuedBatches)
    : _clientObjects(clients) {
    std::vector<net::proto::ReadConnection> connections;
    try {
        for (const nb::object& object : _clientObjects) {
            PyKorvelClient* client = nb::cast<PyKorvelClient*>(object);
            connections.push_back(client->lend("read_arrow"));
            _lent.push_back(client);
        }
        _reader = std::make_unique<net::proto::PartitionedReader>(std::move(connections), std::move(queries),
                                                                  queuedBatches);
    } catch (...) {
        // No destructor runs for an object whose constructor threw, so the loans already granted
        // must end here; _reader is still null then, and close() goes straight to them.
        close();
        throw;
    }
}

PyPartitionedRead::~PyPartitionedRead() { close(); }

nb::object PyPartitionedRead::nextEvent() {
    if (!_reader) {
        return nb::none();
    }
    // Asked before the wait: asking may raise.
    const std::function<void()> interruptCheck = onMainThread() ? runPythonSignalHandlers : std::function<void()>();
    std::optional<PartitionEvent> event;
    {
        // The lock comes back when this scope ends, also by an exception, so the tuples below are
        // built with it held.
        const nb::gil_scoped_release unlocked;
        event = _reader->next(interruptCheck);
    }
    if (!event) {
        return nb::none();
    }
    switch (event->kind) {
        case PartitionEvent::Kind::Started: {
            auto schema = std::make_unique<ArrowSchema>();
            db::arrow::exportSchema(event->schema, schema.get());
            return nb::make_tuple("started", event->partition, schemaCapsule(std::move(schema)));
        }
        case PartitionEvent::Kind::Batch: {
            auto array = std::make_unique<ArrowArray>();
            event->batch.moveTo(array.get());
            return nb::make_tuple("batch", event->partition, arrayCapsule(std::move(array)));
        }
        // Any kind but Started and Batch lands here, so a kind added to the enum would also reach
        // Python as "ended".
        default:
            return nb::make_tuple("ended", event->partition, event->time);
    }
}

void PyPartitionedRead::cancel() {
    if (_reader) {
        _reader->cancel();
    }
}

// The reader closes first because its threads use the lent connections until they are joined. It
// is not reset, so failedPartition() still answers afterwards.
void PyPartitionedRead::close() {
    if (_reader) {
        const nb::gil_scoped_release unlocked;
        _reader->close();
    }
    for (PyKorvelClient* client : _lent) {
        client->endLoan();
    }
    // Emptied so that a second call ends no loan twice.
    _lent.clear();
}

std::optional<size_t> PyPartitionedRead::failedPartition() const {
    return _reader ? _reader->failedPartition() : std::nullopt;
}

}  // namespace pybindings
