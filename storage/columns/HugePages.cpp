// Advice for transparent huge pages.
#include "storage/columns/HugePages.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace db {

namespace {

constexpr uintptr_t pageBytes = 4096;

constexpr uintptr_t roundDown(uintptr_t address, uintptr_t alignment) { return address & ~(alignment - 1); }
constexpr uintptr_t roundUp(uintptr_t address, uintptr_t alignment) {
    return roundDown(address + alignment - 1, alignment);
}

}  // namespace

void adviseHugePages(void* data, size_t bytes) {
    const auto begin = reinterpret_cast<uintptr_t>(data);
    const uintptr_t first = roundUp(begin, hugePageBytes);
    const uintptr_t last = roundDown(begin + bytes, hugePageBytes);
    if (last > first) {
        // A refusal (a kernel without transparent huge pages) leaves ordinary pages: nothing to do.
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

void discardPages(void* base, size_t from, size_t to) {
    const auto begin = reinterpret_cast<uintptr_t>(base);
    const uintptr_t first = std::max(roundUp(begin, pageBytes), roundDown(begin + from, pageBytes));
    const uintptr_t last = roundDown(begin + to, pageBytes);
    if (last > first) {
        // Only a hint as well: pages that stay are freed with the storage a moment later.
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    }
}

}  // namespace db
