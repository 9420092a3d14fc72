// The checks of a decoded batch that every way of reading a result relies on: its row count, its
// vector columns agreeing on it, and its texts being UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace db {
class Dataframe;
}

namespace db::arrow {
struct PackedColumn;
}

namespace net::proto {

// The batch's row count: its vector columns decide (the longest of them); a batch of constants
// alone has one row when one of them holds a value. A column of a packed class is counted in its
// packed column when `packedColumns` is given.
size_t batchRowCount(const db::Dataframe& df, const std::vector<db::arrow::PackedColumn>* packedColumns);

// The text of the ProtocolException for a batch whose vector columns hold different row counts:
// "Vector columns of one batch differ in length: column <i> ("<name>") holds <n> rows, column <j>
// ("<name>") <m>", naming the first column and the first one that differs from it; none when they
// agree. Rows of different lengths cannot form a table, nor may later rows be appended to them:
// that would pair values of different rows.
std::optional<std::string> raggedBatchMessage(const db::Dataframe& df,
                                              const std::vector<db::arrow::PackedColumn>* packedColumns);

// Throws ProtocolException raggedBatchMessage when there is one.
void checkAlignedBatch(const db::Dataframe& df, const std::vector<db::arrow::PackedColumn>* packedColumns);

// Throws ProtocolException "Text of column <i> ("<name>") in row <r> of batch <b> is not valid
// UTF-8 (byte <k>)" for the first text value of the batch (in a text column, or packed) that is
// not well-formed UTF-8; <b> counts the result's batches from 0. With `columnTextsAscii` (the
// decoder saw only ASCII bytes in the texts it decoded into columns) those columns are known to be
// well-formed and are not read again.
void checkBatchTexts(const db::Dataframe& df, const std::vector<db::arrow::PackedColumn>* packedColumns,
                     size_t batchIndex, bool columnTextsAscii);

}  // namespace net::proto
