// What the conversion of a result into Python objects will allocate, counted before it starts.
#pragma once

#include <cstddef>

namespace db {
class Dataframe;
}

namespace pybindings {

// An estimate, from above, of the bytes that dataframeToNumpy will allocate for `df`: the arrays it
// copies into, the lists and the objects made for their rows (as CPython 3.11 to 3.13 size them on
// 64-bit Linux). Storage that the conversion moves into an array, and objects shared by all rows,
// count nothing. Reads every text to size its str, so it is only worth its time when the result
// has a limit. The dataframe holds only columns that `query` takes.
size_t conversionBytes(const db::Dataframe& df);

}  // namespace pybindings
