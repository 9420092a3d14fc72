// net::proto::PartitionedReader: one result read in parts over several connections at once, each
// connection on a thread of its own, the parts' batches handed to one consumer through a bounded
// queue.
#pragma once

#include "storage/arrow/ArrowCDataInterface.h"
#include "storage/arrow/ArrowField.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace db {
class LocalMemory;
}

namespace net::proto {

class KorvelClient;

// One connection of a partitioned read: a client that nothing else uses while the read lasts, and
// the memory its results live in. Both must outlive the reader.
struct ReadConnection {
    KorvelClient* client;
    db::LocalMemory* memory;
};

// An exported batch, released with its owner unless taken.
class OwnedArray {
public:
    OwnedArray() = default;
    // Takes `array` over; the caller's struct is marked released.
    explicit OwnedArray(ArrowArray* array);
    ~OwnedArray();
    OwnedArray(OwnedArray&& other) noexcept;
    OwnedArray& operator=(OwnedArray&& other) noexcept;
    OwnedArray(const OwnedArray&) = delete;
    OwnedArray& operator=(const OwnedArray&) = delete;

    // Moves the array into `out`; this object holds none afterwards.
    void moveTo(ArrowArray* out);

private:
    ArrowArray _array{};
};

// What the consumer takes, in the order the parts' threads produced it: a part's start (its
// schema), each of its batches, and its end (the server's execution time). A part's events come in
// that order; the events of different parts interleave.
struct PartitionEvent {
    enum class Kind { Started, Batch, Ended };
    Kind kind;
    size_t partition;
    db::arrow::ArrowField schema;  // Started
    OwnedArray batch;              // Batch
    double time = 0.0;             // Ended
};

// Reads query i of `queries` as partition i: each connection's thread takes the next part no thread
// has taken yet, connects (once) and reads the part as one whole result (ResultStreamReader's
// WholeResult: the constants rule and the client's max_result_bytes hold per part), one part after
// the other. At most `queuedBatches` batches wait for the consumer: a thread with a batch to hand
// over waits for room, so memory is bounded by that many batches plus one being decoded per
// connection. Every thread closes its connection when it ends.
//
// The first failure of a part (any exception of its connect, query or batches, a server's rejection
// as QueryException) stops the read: the other parts' waits fail within a tick (their connections
// are closed), and `next` throws that failure. No method may be called from a signal handler.
class PartitionedReader {
public:
    // Starts one thread per connection.
    PartitionedReader(std::vector<ReadConnection> connections, std::vector<std::string> queries,
                      size_t queuedBatches);
    // close().
    ~PartitionedReader();
    PartitionedReader(const PartitionedReader&) = delete;
    PartitionedReader& operator=(const PartitionedReader&) = delete;

    // The next event; nullopt once every part has ended and every event was taken. Waits in ticks
    // (WaitControl::tick) and runs `interruptCheck` after each one without an event; an exception
    // it throws ends this call (the read goes on until cancel or close). Once the read has failed or
    // was cancelled it throws that failure, every time it is called.
    std::optional<PartitionEvent> next(const std::function<void()>& interruptCheck);
    // Stops the read as a failure would: `next` then throws QueryCancelledException "Query
    // cancelled", unless a part failed before. Safe from any thread.
    void cancel();
    // Stops the read unless it has ended and waits for every thread to end. Events not taken are
    // released. Called again, does nothing.
    void close();
    // The part whose failure `next` throws; nullopt before a failure and after a cancel.
    std::optional<size_t> failedPartition() const;

private:
    void runConnection(ReadConnection connection);
    void readPartition(ReadConnection connection, size_t partition);
    std::optional<size_t> takePartition();
    // Queues an event; a batch waits for room first. Throws QueryCancelledException once stopped.
    void hand(PartitionEvent event);
    // Keeps the first failure and stops the read.
    void fail(std::optional<size_t> partition, std::exception_ptr failure);
    void throwIfStopped() const;

    const std::vector<std::string> _queries;
    const size_t _queuedBatches;

    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::deque<PartitionEvent> _events;
    size_t _batchesWaiting = 0;
    size_t _nextPartition = 0;
    size_t _runningThreads = 0;
    // Set under the mutex; read without it by the threads' interrupt checks, every tick.
    std::atomic<bool> _stopping{false};
    std::exception_ptr _failure;
    std::optional<size_t> _failedPartition;

    // Held by close for the joins, which two callers must not run at once.
    std::mutex _closing;
    std::vector<std::thread> _threads;
};

}  // namespace net::proto
