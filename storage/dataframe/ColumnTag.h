// The number that names a column within one dataframe manager.
#pragma once

#include <cstdint>

namespace db {

// Index of a named column's name in its manager's name table; handed out 0, 1, 2, ...
using ColumnTag = uint32_t;

}  // namespace db
