// Process-wide counts of exported Arrow nodes not yet released.
#include "storage/arrow/ArrowExportCounters.h"

#include <atomic>

namespace db::arrow {

namespace {
// Consumers may release on any thread (a polars or duckdb worker).
std::atomic<int64_t> liveArrays{0};
std::atomic<int64_t> liveSchemas{0};
}  // namespace

int64_t liveArrowArrayNodes() { return liveArrays.load(); }

int64_t liveArrowSchemaNodes() { return liveSchemas.load(); }

namespace detail {
void countArrayNode(int64_t change) { liveArrays.fetch_add(change); }
void countSchemaNode(int64_t change) { liveSchemas.fetch_add(change); }
}  // namespace detail

}  // namespace db::arrow
