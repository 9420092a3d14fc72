// Counts of exported Arrow structs whose release has not run yet, so that tests and the module can
// prove that every export is released exactly once.
#pragma once

#include <cstdint>

namespace db::arrow {

// Nodes (each array, child array and dictionary; each schema and child schema) handed out by an
// export and not yet released, in the whole process.
int64_t liveArrowArrayNodes();
int64_t liveArrowSchemaNodes();

namespace detail {
void countArrayNode(int64_t change);
void countSchemaNode(int64_t change);
}  // namespace detail

}  // namespace db::arrow
