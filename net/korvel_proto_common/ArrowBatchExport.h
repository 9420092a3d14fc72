// A decoded batch as one Arrow struct array (a record batch) and the schema of a result.
#pragma once

#include "storage/arrow/ArrowCDataInterface.h"
#include "storage/arrow/ArrowField.h"

#include <memory>
#include <string>
#include <vector>

namespace db {
class Dataframe;
class NamedColumn;
class StorageRecycler;
}  // namespace db

namespace db::arrow {
struct PackedColumn;
}  // namespace db::arrow

namespace net::proto {

// The name of a column's Arrow field: its name, or "$" and its tag when it has none (the key
// that the query's dictionary gives it).
std::string fieldName(const db::NamedColumn* column);

// The schema of a result whose columns are those of `df`: a non-nullable struct with one field per
// column, in order (columnField). It depends only on the column classes and names, which the
// SCHEMA packet decides, never on values.
db::arrow::ArrowField resultField(const db::Dataframe& df);

// Exports the rows of the batch `df` as a struct array of resultField's type into `out`: each child
// one column (exportColumn, which takes the storage of the columns it can hand over). With
// `packedColumns` (one entry per column, as the decoder packs them), the columns of isPackedClass
// take their rows from there instead of from their columns. The length is the batch's row count: that of its
// vector columns (which must agree), or for a batch of constants alone 1 when one of them holds its
// value, else 0. Storage handed over goes to `recycler` (if any) at its release. Failures are those
// of exportColumn; `out` is untouched then.
void exportBatch(db::Dataframe& df, std::vector<db::arrow::PackedColumn>* packedColumns, ArrowArray* out,
                 const std::shared_ptr<db::StorageRecycler>& recycler = nullptr);

// What exportBatch will build for `df` beside the storage it takes over, in bytes
// (builtExportBytes of each column for the batch's row count).
size_t builtBatchBytes(const db::Dataframe& df, const std::vector<db::arrow::PackedColumn>* packedColumns);

// What exportBatch will build for `df` beside the storage it takes over, in bytes
// (builtExportBytes of each column for the batch's row count).
size_t builtBatchBytes(const db::Dataframe& df, const std::vector<db::arrow::PackedColumn>* packedColumns);

}  // namespace net::proto
