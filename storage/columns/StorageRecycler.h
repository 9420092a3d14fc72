// db::StorageRecycler: large value storage given back by the results that owned it, kept for later
// results to write into.
#pragma once

#include "storage/columns/HugePages.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace db {

// A result's storage is fresh memory: each of its pages costs the kernel a fault and zeroing on
// first write, which for a large numeric result takes longer than receiving its bytes. When a
// result's owner is done with its storage (numpy releases an array), the storage comes back here
// instead of being freed, and the next large result of the same element type writes into pages
// that are already in place, as a reader that reuses one buffer does.
//
// Only storage of minSpareBytes or more is kept (the embedding buffer's blocks and large columns).
// The recycler also keeps the account of everything its client keeps for reuse: the other keepers
// (text spares, released column storage) claim their bytes here before they keep them, and spares
// and claims together never exceed the cap (capBytes, memory the client may hold while idle);
// storage given back beyond it is freed. Shared by the client and every array that may give
// storage back, which may outlive the client. Thread-safe.
class StorageRecycler {
public:
    static constexpr size_t minSpareBytes = size_t{1} << 20;
    // The cap of a new recycler: the smallest of those timed (bench/reuse_cap.py) under which the
    // benchmark's batched and repeated results run as fast as under 1 GiB; 384 MiB was slower for
    // streamed texts.
    static constexpr size_t defaultCapBytes = size_t{512} << 20;
    // A spare serves a request of at least a quarter of its capacity, so that a large spare is not
    // tied up by a much smaller result.
    static constexpr size_t maxSpareOversize = 4;

    // The element types whose storage is kept: those that numpy takes over as they are, and the
    // bytes and 32-bit offsets of the Arrow arrays that the decoder packs (texts, nullable slots).
    template <class T>
    static constexpr bool recycles = std::is_same_v<T, long> || std::is_same_v<T, unsigned long> ||
                                     std::is_same_v<T, double> || std::is_same_v<T, float> ||
                                     std::is_same_v<T, char> || std::is_same_v<T, int>;

    StorageRecycler() = default;
    StorageRecycler(const StorageRecycler&) = delete;
    StorageRecycler& operator=(const StorageRecycler&) = delete;

    // Makes the capacity of `values` at least `capacity` from the smallest fitting spare, copying
    // the values it holds; false (nothing changed) when no spare fits or the request is smaller
    // than minSpareBytes.
    template <class T>
    bool takeSpare(std::vector<T>& values, size_t capacity);
    // The largest spare, emptied, when its capacity is at least `capacity`; otherwise an empty
    // vector without storage, and the spares stay. For storage that keeps growing by an unknown
    // amount (a result gathered batch by batch), where the largest spare most likely holds all of it.
    template <class T>
    std::vector<T> takeLargestSpare(size_t capacity);
    // Keeps the storage of `values` as a spare, emptied, or frees it. Never throws.
    template <class T>
    void giveBack(std::vector<T>&& values) noexcept;

    // Counts `bytes` that another keeper is about to keep against the cap; false (nothing counted)
    // when they do not fit beside the spares and the other claims.
    bool claim(size_t bytes) noexcept;
    // Gives back bytes claimed before, once their keeper no longer keeps them.
    void unclaim(size_t bytes) noexcept;
    // Sets the cap; spares beyond it are freed, largest first. Claims stay (their keepers free
    // them when the client releases its memory).
    void setCapBytes(size_t bytes);
    size_t capBytes() const;
    // Frees every spare.
    void freeSpares() noexcept;

    size_t spareBytes() const;
    size_t spareCount() const;
    // Spares and claims: all that the client keeps for reuse.
    size_t keptBytes() const;

private:
    template <class T>
    std::vector<std::vector<T>>& sparesOf();
    // Frees the largest spare; false when there is none. The mutex must be held.
    bool freeLargestSpare() noexcept;

    mutable std::mutex _mutex;
    std::vector<std::vector<long>> _longSpares;
    std::vector<std::vector<unsigned long>> _unsignedSpares;
    std::vector<std::vector<double>> _doubleSpares;
    std::vector<std::vector<float>> _floatSpares;
    std::vector<std::vector<char>> _byteSpares;
    std::vector<std::vector<int>> _offsetSpares;
    size_t _spareBytes = 0;
    size_t _claimedBytes = 0;
    size_t _capBytes = defaultCapBytes;
};

// Like reserveAdvised, but takes a spare of the recycler first when one fits. `recycler` may be
// null.
template <class T>
void reserveRecycled(std::vector<T>& values, size_t capacity, StorageRecycler* recycler) {
    if (capacity <= values.capacity()) {
        return;
    }
    if constexpr (StorageRecycler::recycles<T>) {
        if (recycler != nullptr && recycler->takeSpare(values, capacity)) {
            return;
        }
    }
    reserveAdvised(values, capacity);
}

#define KORVEL_DECLARE_RECYCLED(T)                                                \
    extern template bool StorageRecycler::takeSpare(std::vector<T>&, size_t);     \
    extern template std::vector<T> StorageRecycler::takeLargestSpare(size_t);     \
    extern template void StorageRecycler::giveBack(std::vector<T>&&) noexcept;
KORVEL_DECLARE_RECYCLED(long)
KORVEL_DECLARE_RECYCLED(unsigned long)
KORVEL_DECLARE_RECYCLED(double)
KORVEL_DECLARE_RECYCLED(float)
KORVEL_DECLARE_RECYCLED(char)
KORVEL_DECLARE_RECYCLED(int)
#undef KORVEL_DECLARE_RECYCLED

}  // namespace db
