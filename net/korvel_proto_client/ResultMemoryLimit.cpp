// Counting the memory of a result against its limit.
#include "net/korvel_proto_client/ResultMemoryLimit.h"

#include "errors/KorvelException.h"
#include "storage/columns/ColumnTypes.h"
#include "storage/dataframe/Dataframe.h"

#include <fmt/format.h>

#include <type_traits>

namespace net::proto {

namespace {

// Received bytes are counted this many times: once for the values' own buffers, at most as large.
constexpr size_t receivedWeight = 2;

// Adds up capacity, not size, because reserved room is allocated too: a vector of 8-byte values
// with capacity 1000 counts 8000 bytes even when it holds 10. What an element owns outside the
// vector is left to the weighted received bytes.
template <class C>
size_t storageBytesOf(const C& column) {
    if constexpr (requires { column.getValues().capacity(); }) {
        using Value = typename std::remove_cvref_t<decltype(column.getValues())>::value_type;
        return column.getValues().capacity() * sizeof(Value);
    } else {
        return sizeof(C);
    }
}

}  // namespace

size_t columnStorageBytes(const db::Dataframe& df) {
    size_t bytes = 0;
    for (size_t i = 0; i < df.size(); ++i) {
        const db::Column* column = df.getColumnAt(i);
        db::visitKind(column->getKind(), [&]<class C>() { bytes += storageBytesOf(*static_cast<const C*>(column)); });
    }
    return bytes;
}

void ResultMemoryLimit::start(std::optional<size_t> limit) {
    *this = ResultMemoryLimit();
    // Set after the reset, which would otherwise clear the limit along with the counters.
    _limit = limit;
}

void ResultMemoryLimit::addReceived(size_t payloadBytes, const db::Dataframe& batch) {
    if (!active()) {
        return;
    }
    _batchReceived += payloadBytes;
    // Replaced rather than added: the measurement covers the whole batch each time, while received
    // bytes accumulate packet by packet.
    _batchStorage = columnStorageBytes(batch);
    check();
}

void ResultMemoryLimit::gatherBatch(const db::Dataframe& gathered) {
    if (!active()) {
        return;
    }
    // The batch's bytes must move before they are zeroed below. The gathered storage is measured
    // afresh over the whole result.
    _gatheredReceived += _batchReceived;
    _gatheredStorage = columnStorageBytes(gathered);
    _batchReceived = 0;
    _batchStorage = 0;
    check();
}

void ResultMemoryLimit::addBuilt(size_t bytes) {
    if (!active()) {
        return;
    }
    _batchBuilt += bytes;
    check();
}

void ResultMemoryLimit::keepBatch() {
    _gatheredReceived += _batchReceived;
    _gatheredStorage += _batchStorage + _batchBuilt;
    dropBatch();
}

void ResultMemoryLimit::dropBatch() {
    _batchReceived = 0;
    _batchStorage = 0;
    _batchBuilt = 0;
}

void ResultMemoryLimit::addConverted(size_t bytes) {
    if (!active()) {
        return;
    }
    _converted += bytes;
    check();
}

size_t ResultMemoryLimit::bytes() const {
    return receivedWeight * (_batchReceived + _gatheredReceived) + _batchStorage + _batchBuilt + _gatheredStorage +
           _converted;
}

void ResultMemoryLimit::check() const {
    if (_limit && bytes() > *_limit) {
        throw ResultTooLargeException(fmt::format(
            "The result needs more memory than max_result_bytes allows: at least {} bytes, limit {}", bytes(),
            *_limit));
    }
}

}  // namespace net::proto
