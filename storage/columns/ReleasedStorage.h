// db::ReleasedStorage<T>: the storage of the largest released vector of T, kept for the next one.
#pragma once

#include <cstddef>
#include <vector>

namespace db {

// A column's storage is fresh memory: each of its pages costs a fault and the kernel's zeroing on
// first write, for a million nullable numbers about as long as decoding them. A released column
// leaves its emptied storage here when it is larger than the one kept, and the next column of the
// same class to be filled starts with it. Holds at most the largest released storage.
template <class T>
class ReleasedStorage {
public:
    // Empties `values`, and keeps its storage when larger than the one kept (which `values` then
    // holds).
    void giveBack(std::vector<T>& values) noexcept {
        values.clear();
        if (values.capacity() > _storage.capacity()) {
            values.swap(_storage);
        }
    }

    // Gives the empty `values` the storage kept when that is larger than its own.
    void take(std::vector<T>& values) noexcept {
        if (values.empty() && values.capacity() < _storage.capacity()) {
            values.swap(_storage);
        }
    }

    size_t capacity() const { return _storage.capacity(); }

private:
    std::vector<T> _storage;
};

}  // namespace db
