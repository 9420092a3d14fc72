// Replacement of the fuzz targets' LocalMemory after a fixed number of runs.
#include "fuzz/RecycledLocalMemory.h"

#include "storage/columns/LocalMemory.h"

#include <cstddef>
#include <memory>

namespace fuzz {

namespace {

// Each run adds at most the columns and values its input can describe, so memory stays bounded.
constexpr size_t runsPerLocalMemory = 256;

}  // namespace

db::LocalMemory& localMemoryForRun() {
    static std::unique_ptr<db::LocalMemory> memory;
    static size_t runs = 0;
    if (memory == nullptr || runs == runsPerLocalMemory) {
        memory.reset();
        memory = std::make_unique<db::LocalMemory>();
        runs = 0;
    }
    ++runs;
    return *memory;
}

}  // namespace fuzz
