// net::proto::ResultMemoryLimit: the account of the memory one result is built into, against the
// client's max_result_bytes.
#pragma once

#include <cstddef>
#include <optional>

namespace db {
class Dataframe;
}

namespace net::proto {

// A few bytes received can make a client build much more: texts and lists live in buffers of their
// own, a constant is repeated for every row, every row of a list becomes Python objects. The
// account adds up, for the result being read:
// - the storage of the columns of the batch being decoded (their vectors, by capacity);
// - twice the DATA bytes received, for what those values own beside the vectors (text buffers,
//   entity entries, embedding floats, packed Arrow buffers), which never exceed that;
// - what the result gathered from earlier batches, counted the same way;
// - what the export of a batch as Arrow arrays builds beside the storage it takes over (constants
//   repeated for every row), told before it is built;
// - what its conversion into Python objects will make, told before it starts.
// Each change is checked at once: crossing the limit throws ResultTooLargeException, and the
// query then fails as any other (its connection closed, what was built freed). Without a limit
// nothing is counted, so reading costs nothing more.
class ResultMemoryLimit {
public:
    // Starts the account of a new result; nullopt means no limit.
    void start(std::optional<size_t> limit);
    bool active() const { return _limit.has_value(); }

    // After a DATA packet of `payloadBytes`, with `batch` its batch's columns.
    void addReceived(size_t payloadBytes, const db::Dataframe& batch);
    // A batch whose values a result gathered: the result's columns are now `gathered`, and the
    // batch's received bytes are the result's.
    void gatherBatch(const db::Dataframe& gathered);
    // Bytes that the export of the current batch is about to build.
    void addBuilt(size_t bytes);
    // The current batch, exported, stays with the result (a whole result read as Arrow batches):
    // what it counted is the result's.
    void keepBatch();
    // A batch handed over for good (a stream's): nothing of it stays counted.
    void dropBatch();
    // Bytes that the conversion of the result will make.
    void addConverted(size_t bytes);

    size_t bytes() const;

private:
    void check() const;

    std::optional<size_t> _limit;
    size_t _batchReceived = 0;
    size_t _batchStorage = 0;
    size_t _batchBuilt = 0;
    size_t _gatheredReceived = 0;
    size_t _gatheredStorage = 0;
    size_t _converted = 0;
};

// The bytes the vectors of a dataframe's columns hold by capacity (a constant: its object).
size_t columnStorageBytes(const db::Dataframe& df);

}  // namespace net::proto
