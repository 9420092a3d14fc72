// A partitioned read for Python: the loans of the clients and the events as Python objects.
#include "bindings/PyPartitionedRead.h"

#include "bindings/ArrowCapsules.h"
#include "bindings/PyKorvelClient.h"
#include "bindings/PythonSignals.h"

#include <functional>
#include <utility>

namespace pybindings {

using net::proto::PartitionEvent;

PyPartitionedRead::PyPartitionedRead(std::vector<std::string> queries, size_t queuedBatches, size_t connections)
    : _reader(std::make_unique<net::proto::PartitionedReader>(std::move(queries), queuedBatches, connections)) {}

void PyPartitionedRead::addClient(nb::object object) {
    PyKorvelClient* client = nb::cast<PyKorvelClient*>(object);
    const net::proto::ReadConnection connection = client->lend("read_arrow");
    _clientObjects.push_back(std::move(object));
    _lent.push_back(client);
    try {
        _reader->start(connection);
    } catch (...) {
        client->endLoan();
        _lent.pop_back();
        throw;
    }
}

PyPartitionedRead::~PyPartitionedRead() { close(); }

nb::object PyPartitionedRead::nextEvent() {
    // Asked before the wait: asking may raise.
    const std::function<void()> interruptCheck = onMainThread() ? runPythonSignalHandlers : std::function<void()>();
    std::optional<PartitionEvent> event;
    {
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
        default:
            return nb::make_tuple("ended", event->partition, event->time);
    }
}

void PyPartitionedRead::cancel() { _reader->cancel(); }

void PyPartitionedRead::close() {
    {
        const nb::gil_scoped_release unlocked;
        _reader->close();
    }
    for (PyKorvelClient* client : _lent) {
        client->endLoan();
    }
    _lent.clear();
    _clientObjects.clear();
}

std::optional<size_t> PyPartitionedRead::failedPartition() const { return _reader->failedPartition(); }

}  // namespace pybindings
