// Counting a batch's rows and refusing one whose vector columns disagree.
#include "net/korvel_proto_common/BatchRows.h"

#include "errors/KorvelException.h"
#include "net/korvel_proto_common/ArrowColumnExport.h"
#include "net/korvel_proto_common/WireColumnTable.h"
#include "storage/arrow/PackedColumn.h"
#include "storage/columns/Column.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/NamedColumn.h"

#include <fmt/format.h>

#include <algorithm>

namespace net::proto {

namespace {

// Works out the row count of a batch and finds vector columns that disagree on it. Each vector
// column is measured by vectorRows, in its packed column when there is one for its class and in
// the column itself otherwise. Constants are left out of the comparison and decide the row count
// only in a batch without vector columns.
bool isConstant(const db::Column* column) { return column->getContainerKind() == db::ContainerKind::Const; }

// Dataframe and packed columns share one index, so the packed list must reach at least as far as
// the last column of a packed class.
size_t vectorRows(const db::Dataframe& df, size_t i, const std::vector<db::arrow::PackedColumn>* packedColumns) {
    const db::Column* column = df.getColumnAt(i);
    return packedColumns != nullptr && isPackedClass(column->getKind())
               ? packedRowCount(column->getKind(), (*packedColumns)[i])
               : column->size();
}

}  // namespace

size_t batchRowCount(const db::Dataframe& df, const std::vector<db::arrow::PackedColumn>* packedColumns) {
    size_t rows = 0;
    size_t constantRows = 0;
    bool hasVectors = false;
    for (size_t i = 0; i < df.size(); ++i) {
        if (isConstant(df.getColumnAt(i))) {
            constantRows = std::max(constantRows, df.getColumnAt(i)->size());
            continue;
        }
        // Set for an empty vector column too, so that it outweighs constants: an empty vector and
        // a constant with a value make 0 rows.
        hasVectors = true;
        rows = std::max(rows, vectorRows(df, i, packedColumns));
    }
    return hasVectors ? rows : constantRows;
}

std::optional<std::string> raggedBatchMessage(const db::Dataframe& df,
                                              const std::vector<db::arrow::PackedColumn>* packedColumns) {
    std::optional<size_t> first;
    for (size_t i = 0; i < df.size(); ++i) {
        if (isConstant(df.getColumnAt(i))) {
            continue;
        }
        // Later vector columns are compared with this one only. Equality with the first implies
        // equality among all of them, and a batch with fewer than two vector columns cannot be
        // ragged.
        if (!first) {
            first = i;
            continue;
        }
        const size_t firstRows = vectorRows(df, *first, packedColumns);
        const size_t rows = vectorRows(df, i, packedColumns);
        if (rows != firstRows) {
            return fmt::format(
                "Vector columns of one batch differ in length: column {} (\"{}\") holds {} rows, column {} (\"{}\") {}",
                *first, df.columns()[*first]->getName(), firstRows, i, df.columns()[i]->getName(), rows);
        }
    }
    return std::nullopt;
}

void checkAlignedBatch(const db::Dataframe& df, const std::vector<db::arrow::PackedColumn>* packedColumns) {
    if (std::optional<std::string> message = raggedBatchMessage(df, packedColumns)) {
        throw ProtocolException(std::string(*message));
    }
}

}  // namespace net::proto
