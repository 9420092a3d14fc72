// The Arrow field of each column class of the wire column table, and the export of a column's values
// as an Arrow array.
#pragma once

#include "storage/arrow/ArrowCDataInterface.h"
#include "storage/arrow/ArrowField.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace db {
class Column;
class StorageRecycler;
}  // namespace db

namespace db::arrow {
struct PackedColumn;
}  // namespace db::arrow

namespace net::proto {

// The Arrow field of a column of class `kindCode` (one that an accepted pair decodes into), named
// `name`: the Arrow type of its row in the wire column table. It depends on the class alone, so
// every batch of a result, and a result without rows, has the same schema:
//   unsigned 64-bit numbers, identifiers, commit hashes: uint64; signed: int64; doubles: float64;
//   bools: bool (bit-packed); texts and value types: utf8 (value types by their names);
//   embeddings: list<float32>; identifier lists: list<uint64>;
//   entity lists: list<struct<type: utf8 ("node" or "edge"), id: uint64>>; null constants: null.
// Optional kinds (and null constants) are nullable fields; the others are not. A class outside the
// list fails an assertion (FatalException).
db::arrow::ArrowField columnField(uint16_t kindCode, std::string name);

// Exports the `rows` rows of `column` as an Arrow array of columnField's type into `out`. A vector
// column must hold exactly `rows` values (KorvelException otherwise); where its storage already
// has the Arrow layout (64-bit numbers, 64-bit identifiers, commit hashes) the storage is handed
// over without a copy and the column is left empty; other values are copied once. A constant is
// repeated `rows` times (a null constant of a nullable kind gives `rows` nulls). Storage handed
// over, and the storage of copied values (taken from `recycler` where it has some that fits), goes
// to `recycler` (if any) when the consumer releases it. A text column whose bytes outgrow
// 32-bit offsets, or a value type without a name, throws ProtocolException.
void exportColumn(db::Column* column, size_t rows, ArrowArray* out,
                  const std::shared_ptr<db::StorageRecycler>& recycler = nullptr);

// What exportColumn will build for `rows` rows of a constant column, in bytes (a vector column's
// values are its own storage, counted where they were decoded: 0).
size_t builtExportBytes(const db::Column* column, size_t rows);

// Whether the decoder can pack the rows of columns of class `kindCode`: vectors of texts and
// embeddings (plain and nullable) and of nullable numbers and bools.
bool isPackedClass(uint16_t kindCode);
// The rows that `packed` holds for a column of class `kindCode` (one of isPackedClass).
size_t packedRowCount(uint16_t kindCode, const db::arrow::PackedColumn& packed);

// Exports the packed rows of a column of class `kindCode` as an Arrow array of columnField's type
// into `out`, taking their storage without a copy (bools are bit-packed); `packed` is left empty.
// They must be `rows` rows (KorvelException otherwise, as for exportColumn). The offsets and values
// taken go to `recycler` (if any) when the array is released, for the decoder to pack later
// batches into.
void exportPackedColumn(uint16_t kindCode, db::arrow::PackedColumn& packed, size_t rows, ArrowArray* out,
                        const std::shared_ptr<db::StorageRecycler>& recycler = nullptr);

}  // namespace net::proto
