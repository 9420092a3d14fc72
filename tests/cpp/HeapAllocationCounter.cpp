// The allocation hook behind test::HeapAllocationCounter. AddressSanitizer owns malloc and operator
// new and reports every allocation to a hook; elsewhere the test program replaces the global
// operator new, which every new expression and standard container of the tests and the library
// goes through.
#include "tests/cpp/HeapAllocationCounter.h"

#include <cstdlib>
#include <new>

namespace {

struct Tally {
    bool counting = false;
    size_t allocations = 0;
    size_t bytes = 0;
};

// Plain thread-local data: reading it never allocates, so the hook cannot call itself.
thread_local Tally tally;

void countAllocation(size_t size) {
    if (tally.counting) {
        ++tally.allocations;
        tally.bytes += size;
    }
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
#define KORVEL_TESTS_UNDER_ASAN
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVEL_TESTS_UNDER_ASAN
#endif
#endif

#ifdef KORVEL_TESTS_UNDER_ASAN

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                                         void (*freeHook)(const volatile void*));

namespace {

void onMalloc(const volatile void*, size_t size) { countAllocation(size); }
void onFree(const volatile void*) {}

const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);

}  // namespace

#else

// The standard library's array and nothrow forms of operator new call this one.
void* operator new(size_t size) {
    countAllocation(size);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }

#endif

namespace test {

HeapAllocationCounter::HeapAllocationCounter() { tally = Tally{.counting = true}; }

HeapAllocationCounter::~HeapAllocationCounter() { tally.counting = false; }

size_t HeapAllocationCounter::allocations() const { return tally.allocations; }

size_t HeapAllocationCounter::bytes() const { return tally.bytes; }

}  // namespace test
