// Keeping and handing out spare storage of large results.
#include "storage/columns/StorageRecycler.h"

#include <algorithm>

namespace db {

namespace {

// Counts capacity, not size, so an emptied vector still weighs what its storage occupies and the
// account adds and subtracts the same figure.
template <class T>
size_t bytesOf(const std::vector<T>& values) {
    return values.capacity() * sizeof(T);
}

}  // namespace

// These specializations take no lock: the list they return may only be used while the caller holds
// the mutex.
template <>
std::vector<std::vector<long>>& StorageRecycler::sparesOf<long>() {
    return _longSpares;
}
template <>
std::vector<std::vector<unsigned long>>& StorageRecycler::sparesOf<unsigned long>() {
    return _unsignedSpares;
}
template <>
std::vector<std::vector<double>>& StorageRecycler::sparesOf<double>() {
    return _doubleSpares;
}
template <>
std::vector<std::vector<float>>& StorageRecycler::sparesOf<float>() {
    return _floatSpares;
}
template <>
std::vector<std::vector<char>>& StorageRecycler::sparesOf<char>() {
    return _byteSpares;
}
template <>
std::vector<std::vector<int>>& StorageRecycler::sparesOf<int>() {
    return _offsetSpares;
}

template <class T>
bool StorageRecycler::takeSpare(std::vector<T>& values, size_t capacity) {
    // Refused before locking: 100000 longs are 800000 bytes, less than the 1048576 of
    // minSpareBytes.
    if (capacity * sizeof(T) < minSpareBytes) {
        return false;
    }
    std::vector<T> spare;
    {
        const std::lock_guard lock(_mutex);
        std::vector<std::vector<T>>& spares = sparesOf<T>();
        auto best = spares.end();
        for (auto it = spares.begin(); it != spares.end(); ++it) {
            const size_t room = it->capacity();
            // Best fit among spares that are large enough but not too large. The division rounds
            // down, so a request for 200000 elements accepts a capacity from 200000 to 800003.
            if (room >= capacity && room / maxSpareOversize <= capacity &&
                (best == spares.end() || room < best->capacity())) {
                best = it;
            }
        }
        if (best == spares.end()) {
            return false;
        }
        // The storage is moved out before the erase, which would otherwise free it. The lock ends
        // with this block, so copying the values does not hold up other threads.
        spare.swap(*best);
        spares.erase(best);
        _spareBytes -= bytesOf(spare);
    }
    // Fits without reallocating: the capacity suffices.
    spare.insert(spare.end(), values.begin(), values.end());
    // The former storage of `values` ends up in `spare` and is freed on return; it does not become
    // a spare itself.
    values.swap(spare);
    return true;
}

// Unlike takeSpare, this applies neither minSpareBytes nor the oversize limit, so a capacity of 0
// takes the largest spare there is.
template <class T>
std::vector<T> StorageRecycler::takeLargestSpare(size_t capacity) {
    std::vector<T> spare;
    const std::lock_guard lock(_mutex);
    std::vector<std::vector<T>>& spares = sparesOf<T>();
    const auto largest = std::max_element(spares.begin(), spares.end(), [](const auto& a, const auto& b) {
        return a.capacity() < b.capacity();
    });
    if (largest == spares.end() || largest->capacity() < capacity) {
        return spare;
    }
    spare.swap(*largest);
    spares.erase(largest);
    _spareBytes -= bytesOf(spare);
    return spare;
}

template <class T>
void StorageRecycler::giveBack(std::vector<T>&& values) noexcept {
    // Taking the storage over first leaves the caller's vector empty on every path. Being declared
    // before the lock, refused storage is freed only after the mutex is released.
    std::vector<T> storage(std::move(values));
    const size_t bytes = bytesOf(storage);
    if (bytes < minSpareBytes) {
        return;
    }
    storage.clear();
    const std::lock_guard lock(_mutex);
    // A sum equal to the cap still fits: with a cap of 512 MiB, 300 MiB of spares and 200 MiB
    // claimed, 12 MiB are kept and 13 MiB are freed.
    if (_spareBytes + _claimedBytes + bytes > _capBytes) {
        return;
    }
    std::vector<std::vector<T>>& spares = sparesOf<T>();
    try {
        spares.push_back(std::move(storage));
    } catch (...) {
        // Without room to note the spare, the storage is simply freed.
        return;
    }
    // Counted only once the list holds the spare, so a failed push_back leaves the account right.
    _spareBytes += bytes;
}

// Test and addition share one lock, so two keepers cannot both claim the last free bytes.
bool StorageRecycler::claim(size_t bytes) noexcept {
    const std::lock_guard lock(_mutex);
    if (_spareBytes + _claimedBytes + bytes > _capBytes) {
        return false;
    }
    _claimedBytes += bytes;
    return true;
}

void StorageRecycler::unclaim(size_t bytes) noexcept {
    const std::lock_guard lock(_mutex);
    // Clamped at zero, because the unsigned count would otherwise wrap to a huge value and block
    // every later claim.
    _claimedBytes -= std::min(bytes, _claimedBytes);
}

void StorageRecycler::setCapBytes(size_t bytes) {
    const std::lock_guard lock(_mutex);
    _capBytes = bytes;
    // Stops when no spare is left, even if claims alone exceed the cap;
    // LocalMemory::setReuseCapBytes then frees the claimed storage.
    while (_spareBytes + _claimedBytes > _capBytes && freeLargestSpare()) {
    }
}

size_t StorageRecycler::capBytes() const {
    const std::lock_guard lock(_mutex);
    return _capBytes;
}

void StorageRecycler::freeSpares() noexcept {
    const std::lock_guard lock(_mutex);
    while (freeLargestSpare()) {
    }
}

bool StorageRecycler::freeLargestSpare() noexcept {
    size_t largestBytes = 0;
    // `largestBytes` is shared by all calls, so a list sets its candidate only when it beats every
    // list before it.
    const auto consider = [&largestBytes](auto& spares, auto*& largest) {
        for (auto& spare : spares) {
            if (bytesOf(spare) > largestBytes) {
                largestBytes = bytesOf(spare);
                largest = &spare;
            }
        }
    };
    // One candidate per element type; the largest of them goes.
    std::vector<long>* longs = nullptr;
    std::vector<unsigned long>* unsigneds = nullptr;
    std::vector<double>* doubles = nullptr;
    std::vector<float>* floats = nullptr;
    std::vector<char>* bytes = nullptr;
    std::vector<int>* offsets = nullptr;
    consider(_longSpares, longs);
    consider(_unsignedSpares, unsigneds);
    consider(_doubleSpares, doubles);
    consider(_floatSpares, floats);
    consider(_byteSpares, bytes);
    consider(_offsetSpares, offsets);
    if (largestBytes == 0) {
        return false;
    }
    // Several candidates may be set: with a 2 MiB long spare and a 3 MiB float spare both are, but
    // only the float one matches `largestBytes` and is erased.
    const auto drop = [this, largestBytes](auto& spares, auto* chosen) {
        if (chosen == nullptr || bytesOf(*chosen) != largestBytes) {
            return false;
        }
        spares.erase(spares.begin() + (chosen - spares.data()));
        _spareBytes -= largestBytes;
        return true;
    };
    return drop(_offsetSpares, offsets) || drop(_byteSpares, bytes) || drop(_floatSpares, floats) ||
           drop(_doubleSpares, doubles) || drop(_unsignedSpares, unsigneds) || drop(_longSpares, longs);
}

size_t StorageRecycler::keptBytes() const {
    const std::lock_guard lock(_mutex);
    return _spareBytes + _claimedBytes;
}

size_t StorageRecycler::spareBytes() const {
    const std::lock_guard lock(_mutex);
    return _spareBytes;
}

size_t StorageRecycler::spareCount() const {
    const std::lock_guard lock(_mutex);
    return _longSpares.size() + _unsignedSpares.size() + _doubleSpares.size() + _floatSpares.size() +
           _byteSpares.size() + _offsetSpares.size();
}

// The header declares these instantiations extern, so other sources link to the ones made here,
// where the template bodies are visible.
#define KORVEL_INSTANTIATE_RECYCLED(T)                                     \
    template bool StorageRecycler::takeSpare(std::vector<T>&, size_t);     \
    template std::vector<T> StorageRecycler::takeLargestSpare(size_t);     \
    template void StorageRecycler::giveBack(std::vector<T>&&) noexcept;
KORVEL_INSTANTIATE_RECYCLED(long)
KORVEL_INSTANTIATE_RECYCLED(unsigned long)
KORVEL_INSTANTIATE_RECYCLED(double)
KORVEL_INSTANTIATE_RECYCLED(float)
KORVEL_INSTANTIATE_RECYCLED(char)
KORVEL_INSTANTIATE_RECYCLED(int)
#undef KORVEL_INSTANTIATE_RECYCLED

}  // namespace db
