// Aborting checks of the fuzz targets.
#include "fuzz/FuzzCheck.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

void check(bool cond, std::string_view what) {
    if (!cond) {
        fail(what);
    }
}

void fail(std::string_view what) {
    std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

}  // namespace fuzz
