// pybindings::PyPartitionedRead: the object behind a Python PartitionedRead, a result read in parts
// over several clients at once (net::proto::PartitionedReader).
#pragma once

#include "net/korvel_proto_client/PartitionedReader.h"

#include <nanobind/nanobind.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pybindings {

namespace nb = nanobind;

class PyKorvelClient;

// Borrows the clients (PyKorvelClient::lend) for as long as the read runs and keeps their Python
// objects alive. The threads never take the interpreter lock; the members are called with it held
// and release it for every wait.
class PyPartitionedRead {
public:
    // Starts the read: query i is partition i; at most `queuedBatches` batches wait for the consumer.
    // A client that runs a query refuses the loan (KorvelException), and nothing starts.
    PyPartitionedRead(const std::vector<nb::object>& clients, std::vector<std::string> queries,
                      size_t queuedBatches);
    // close().
    ~PyPartitionedRead();
    PyPartitionedRead(const PyPartitionedRead&) = delete;
    PyPartitionedRead& operator=(const PyPartitionedRead&) = delete;

    // The next event as a tuple: ("started", partition, "arrow_schema" capsule), ("batch",
    // partition, "arrow_array" capsule of a struct array) or ("ended", partition, server time); None
    // once every part has ended. Throws the read's failure (failedPartition() names its part); on
    // the main thread a signal handler that raises while it waits ends it with that exception.
    nb::object nextEvent();
    void cancel();
    // Stops the read unless it has ended, joins its threads (each closed its connection) and ends
    // the loans. Called again, does nothing.
    void close();
    std::optional<size_t> failedPartition() const;

private:
    std::vector<nb::object> _clientObjects;
    std::vector<PyKorvelClient*> _lent;
    std::unique_ptr<net::proto::PartitionedReader> _reader;
};

}  // namespace pybindings
