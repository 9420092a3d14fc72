// Counting the heap allocations of a piece of code, to prove that it makes none (or a fixed number)
// however much work it does.
#pragma once

#include <cstddef>

namespace test {

// Counts the heap allocations (malloc and operator new) that the constructing thread makes while
// the counter lives; other threads are not counted. Counters do not nest. Allocations of
// over-aligned types are not counted outside the sanitizer build.
class HeapAllocationCounter {
public:
    HeapAllocationCounter();
    ~HeapAllocationCounter();
    HeapAllocationCounter(const HeapAllocationCounter&) = delete;
    HeapAllocationCounter& operator=(const HeapAllocationCounter&) = delete;

    size_t allocations() const;
    size_t bytes() const;
};

}  // namespace test
