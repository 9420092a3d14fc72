// A partitioned read: the connections' threads, the queue of their events and the first failure.
#include "net/korvel_proto_client/PartitionedReader.h"

#include "errors/KorvelException.h"
#include "errors/QueryException.h"
#include "net/korvel_proto_client/KorvelClient.h"
#include "net/korvel_proto_client/ResultStreamReader.h"
#include "net/korvel_proto_client/WaitControl.h"
#include "storage/columns/LocalMemory.h"

#include <algorithm>
#include <utility>

namespace net::proto {

// The copy is shallow. A null `release` marks an Arrow C struct as released, so clearing it in the
// source leaves one struct that frees the buffers.
OwnedArray::OwnedArray(ArrowArray* array) : _array(*array) { array->release = nullptr; }

OwnedArray::~OwnedArray() {
    if (_array.release != nullptr) {
        _array.release(&_array);
    }
}

OwnedArray::OwnedArray(OwnedArray&& other) noexcept : _array(other._array) { other._array.release = nullptr; }

OwnedArray& OwnedArray::operator=(OwnedArray&& other) noexcept {
    if (this != &other) {
        // `old` takes the array held so far and releases it at the end of this block; a self-move
        // would lose the array here, hence the check.
        OwnedArray old(std::move(*this));
        _array = other._array;
        other._array.release = nullptr;
    }
    return *this;
}

// Overwrites `out` without releasing what it held, so the caller must pass an empty or already
// released struct.
void OwnedArray::moveTo(ArrowArray* out) {
    *out = _array;
    _array.release = nullptr;
}

PartitionedReader::PartitionedReader(std::vector<ReadConnection> connections, std::vector<std::string> queries,
                                     size_t queuedBatches)
    : _queries(std::move(queries)), _queuedBatches(std::max<size_t>(queuedBatches, 1)) {
    // Set before any thread starts, because each thread decrements it on ending and `next` reads
    // zero as the end of the read.
    _runningThreads = connections.size();
    _threads.reserve(connections.size());
    try {
        for (const ReadConnection& connection : connections) {
            _threads.emplace_back([this, connection] { runConnection(connection); });
        }
    } catch (...) {
        // A thread that could not start leaves the others to be stopped and joined.
        {
            const std::lock_guard lock(_mutex);
            _runningThreads = _threads.size();
        }
        // The destructor does not run when a constructor throws, and destroying a joinable
        // std::thread terminates the process.
        close();
        throw;
    }
}

PartitionedReader::~PartitionedReader() { close(); }

std::optional<PartitionEvent> PartitionedReader::next(const std::function<void()>& interruptCheck) {
    std::unique_lock lock(_mutex);
    for (;;) {
        // Looked at before the queue, so a failure overtakes events still waiting there.
        if (_failure) {
            std::rethrow_exception(_failure);
        }
        if (!_events.empty()) {
            PartitionEvent event = std::move(_events.front());
            _events.pop_front();
            if (event.kind == PartitionEvent::Kind::Batch) {
                --_batchesWaiting;
                // Consumer and producers share one condition variable, so all are woken: a single
                // wake-up could reach a waiter that cannot proceed.
                _changed.notify_all();
            }
            return event;
        }
        // A thread queues its events and records its failure before it decrements the count, so
        // zero with an empty queue means nothing is left to deliver.
        if (_runningThreads == 0) {
            return std::nullopt;
        }
        if (_changed.wait_for(lock, WaitControl::tick) == std::cv_status::timeout && interruptCheck) {
            // Unlocked so that the threads can go on queueing, and so that the check may itself
            // call `cancel`, which locks this mutex.
            lock.unlock();
            interruptCheck();
            lock.lock();
        }
    }
}

void PartitionedReader::cancel() {
    fail(std::nullopt, std::make_exception_ptr(QueryCancelledException("Query cancelled")));
}

// `_mutex` is let go before the joins, since ending threads lock it. Must not run on one of the
// reader's own threads, which would join itself.
void PartitionedReader::close() {
    const std::lock_guard closing(_closing);
    {
        const std::lock_guard lock(_mutex);
        _stopping = true;
        _changed.notify_all();
    }
    for (std::thread& thread : _threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    const std::lock_guard lock(_mutex);
    _events.clear();
    _batchesWaiting = 0;
}

std::optional<size_t> PartitionedReader::failedPartition() const {
    const std::lock_guard lock(_mutex);
    return _failedPartition;
}

void PartitionedReader::runConnection(ReadConnection connection) {
    KorvelClient& client = *connection.client;
    // Every wait of the client runs this each tick: a stopped read ends the part's query there.
    client.setInterruptCheck([this] { throwIfStopped(); });
    while (const std::optional<size_t> partition = takePartition()) {
        try {
            readPartition(connection, *partition);
        } catch (...) {
            fail(*partition, std::current_exception());
            break;
        }
    }
    // The client outlives the reader, so the check that captured `this` must be removed before the
    // thread ends.
    client.disconnect();
    client.setInterruptCheck({});
    const std::lock_guard lock(_mutex);
    --_runningThreads;
    _changed.notify_all();
}

void PartitionedReader::readPartition(ReadConnection connection, size_t partition) {
    KorvelClient& client = *connection.client;
    // A client awaiting a reconnect is left alone, because its next query opens the connection
    // itself.
    if (!client.isConnected() && !client.reconnectsAtNextQuery()) {
        client.connect();
    }
    ResultStreamReader reader(&client, _queries[partition], connection.memory->storageRecycler(),
                              ResultStreamReader::Reading::WholeResult, connection.memory);
    hand({PartitionEvent::Kind::Started, partition, reader.schema(), {}, 0.0});
    ArrowArray array;
    while (reader.next(&array)) {
        // The event owns the array before `hand` can throw, so a batch refused by a stop is still
        // released.
        hand({PartitionEvent::Kind::Batch, partition, {}, OwnedArray(&array), 0.0});
    }
    const QueryOutcome& outcome = reader.outcome();
    if (outcome.status != 0) {
        throw QueryException(outcome.status, outcome.errorMessage);
    }
    hand({PartitionEvent::Kind::Ended, partition, {}, {}, static_cast<double>(outcome.time)});
}

std::optional<size_t> PartitionedReader::takePartition() {
    const std::lock_guard lock(_mutex);
    if (_stopping || _nextPartition == _queries.size()) {
        return std::nullopt;
    }
    return _nextPartition++;
}

void PartitionedReader::hand(PartitionEvent event) {
    std::unique_lock lock(_mutex);
    // Only batches count towards the bound: with `_queuedBatches` 2 and two waiting, a third
    // blocks until `next` takes one, while Started and Ended pass at once.
    if (event.kind == PartitionEvent::Kind::Batch) {
        _changed.wait(lock, [this] { return _stopping || _batchesWaiting < _queuedBatches; });
    }
    if (_stopping) {
        throw QueryCancelledException("Query cancelled");
    }
    if (event.kind == PartitionEvent::Kind::Batch) {
        ++_batchesWaiting;
    }
    _events.push_back(std::move(event));
    _changed.notify_all();
}

void PartitionedReader::fail(std::optional<size_t> partition, std::exception_ptr failure) {
    const std::lock_guard lock(_mutex);
    // Once stopped, the other parts fail as a consequence (cancelled): the first failure is the read's.
    if (!_stopping) {
        _failure = std::move(failure);
        _failedPartition = partition;
    }
    _stopping = true;
    _changed.notify_all();
}

// The exception unwinds through the client to `runConnection`, whose `fail` call then keeps the
// earlier failure because `_stopping` is already set.
void PartitionedReader::throwIfStopped() const {
    if (_stopping.load()) {
        throw QueryCancelledException("Query cancelled");
    }
}

}  // namespace net::proto
