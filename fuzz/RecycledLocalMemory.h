// The LocalMemory of the fuzz targets. Building one costs a block reservation per column pool,
// which under AddressSanitizer is far more than one run's work, while every column of a run stays
// in the pools: one LocalMemory serves a bounded number of runs and is then replaced.
#pragma once

namespace db {
class LocalMemory;
}

namespace fuzz {

// A LocalMemory for the coming run; the reference is valid until the next call.
db::LocalMemory& localMemoryForRun();

}  // namespace fuzz
