// db::ReleasedStorage<T>: the storage of the largest released vector of T, kept for the next one.
#pragma once

#include "storage/columns/StorageRecycler.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace db {

// A column's storage is fresh memory: each of its pages costs a fault and the kernel's zeroing on
// first write, for a million nullable numbers about as long as decoding them. A released column
// leaves its emptied storage here when it is larger than the one kept, and the next column of the
// same class to be filled starts with it. Holds at most the largest released storage, and with a
// recycler only what the recycler's cap lets it claim.
template <class T>
class ReleasedStorage {
public:
    // `budget` (may be null: no cap) counts the bytes kept against its cap.
    explicit ReleasedStorage(StorageRecycler* budget = nullptr) : _budget(budget) {}
    ~ReleasedStorage() { free(); }
    ReleasedStorage(const ReleasedStorage&) = delete;
    ReleasedStorage& operator=(const ReleasedStorage&) = delete;

    // Empties `values`, and keeps its storage when larger than the one kept (which `values` then
    // holds) and the cap allows it.
    void giveBack(std::vector<T>& values) noexcept {
        values.clear();
        if (values.capacity() <= _storage.capacity()) {
            return;
        }
        if (_budget != nullptr && !_budget->claim(bytesOf(values) - bytesOf(_storage))) {
            return;
        }
        values.swap(_storage);
    }

    // Gives the empty `values` the storage kept when that is larger than its own.
    void take(std::vector<T>& values) noexcept {
        if (values.empty() && values.capacity() < _storage.capacity()) {
            values.swap(_storage);
            unclaim(bytesOf(values) - bytesOf(_storage));
        }
    }

    // Frees the storage kept.
    void free() noexcept {
        unclaim(bytesOf(_storage));
        std::vector<T>().swap(_storage);
    }

    size_t capacity() const { return _storage.capacity(); }

private:
    static size_t bytesOf(const std::vector<T>& values) { return values.capacity() * sizeof(T); }
    void unclaim(size_t bytes) noexcept {
        if (_budget != nullptr) {
            _budget->unclaim(bytes);
        }
    }

    StorageRecycler* _budget;
    std::vector<T> _storage;
};

}  // namespace db
