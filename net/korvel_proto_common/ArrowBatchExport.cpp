// Export of a decoded batch as an Arrow record batch.
#include "net/korvel_proto_common/ArrowBatchExport.h"

#include "net/korvel_proto_common/ArrowColumnExport.h"
#include "net/korvel_proto_common/BatchChecks.h"
#include "storage/arrow/ExportedArray.h"
#include "storage/arrow/PackedColumn.h"
#include "storage/columns/Column.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/NamedColumn.h"

#include <memory>

namespace net::proto {

using db::Column;
using db::ContainerKind;
using db::Dataframe;
using db::NamedColumn;
using db::arrow::ArrowField;
using db::arrow::ExportedArray;
using db::arrow::PackedColumn;

// The text is copied into a new string, so the result does not depend on the column's storage. A
// nameless column with tag 7 gives "$7".
std::string fieldName(const NamedColumn* column) {
    const std::string_view name = column->getName();
    return name.empty() ? "$" + std::to_string(column->getTag()) : std::string(name);
}

ArrowField resultField(const Dataframe& df) {
    ArrowField result{"+s", "", false, {}};
    result.children.reserve(df.size());
    for (const NamedColumn* column : df.columns()) {
        result.children.push_back(columnField(column->getColumn()->getKind(), fieldName(column)));
    }
    return result;
}

namespace {

// The column's class decides, not its entry: `packedColumns` has an entry for unpacked columns
// too, at the same index.
bool isPacked(const Column* column, const std::vector<PackedColumn>* packedColumns) {
    return packedColumns != nullptr && isPackedClass(column->getKind());
}

}  // namespace

void exportBatch(Dataframe& df, std::vector<PackedColumn>* packedColumns, ArrowArray* out,
                 const std::shared_ptr<db::StorageRecycler>& recycler) {
    checkAlignedBatch(df, packedColumns);
    const size_t rows = batchRowCount(df, packedColumns);
    auto node = std::make_unique<ExportedArray>();
    // A struct array's only buffer is its validity bitmap; null means that no row is null,
    // matching the null count of 0 below.
    node->addBuffer(nullptr);
    for (size_t i = 0; i < df.size(); ++i) {
        Column* column = df.getColumnAt(i);
        if (isPacked(column, packedColumns)) {
            // Moves the buffers out of the entry and clears it, so a batch can be exported only
            // once.
            exportPackedColumn(column->getKind(), (*packedColumns)[i], rows, node->addChild(), recycler);
        } else {
            exportColumn(column, rows, node->addChild(), recycler);
        }
    }
    // `out` is first written here, after every child is built, so an exception from a column
    // leaves it untouched.
    ExportedArray::exportTo(std::move(node), out, static_cast<int64_t>(rows), 0);
}

// Call it before exportBatch, which empties storage that the row count is taken from.
size_t builtBatchBytes(const Dataframe& df, const std::vector<PackedColumn>* packedColumns) {
    const size_t rows = batchRowCount(df, packedColumns);
    size_t bytes = 0;
    for (size_t i = 0; i < df.size(); ++i) {
        // Vector columns add 0, even those whose values are rebuilt. A constant of 64-bit words
        // over 1000 rows adds 8000 bytes, plus 125 for validity bits if optional.
        bytes += builtExportBytes(df.getColumnAt(i), rows);
    }
    return bytes;
}

}  // namespace net::proto
