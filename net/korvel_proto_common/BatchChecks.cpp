// Counting a batch's rows, and refusing one whose vector columns disagree or whose texts are not UTF-8.
#include "net/korvel_proto_common/BatchChecks.h"

#include "errors/KorvelException.h"
#include "net/korvel_proto_common/ArrowColumnExport.h"
#include "net/korvel_proto_common/WireColumnTable.h"
#include "storage/arrow/PackedColumn.h"
#include "storage/columns/Column.h"
#include "storage/columns/ColumnConst.h"
#include "storage/columns/ColumnTypes.h"
#include "storage/columns/ColumnVector.h"
#include "storage/columns/Utf8.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/NamedColumn.h"

#include <fmt/format.h>

#include <algorithm>

namespace net::proto {

namespace {

// Checks a decoded batch column by column: how many rows it has, whether its vector columns agree
// on that number, and whether its texts are well-formed UTF-8. A column's rows may sit in the
// column itself or in the packed column at the same index, so the row counting goes through
// vectorRows and the text check makes the same choice before it reads. Constants take no part in
// the alignment check and count towards the rows only when the batch has no vector column. Nothing
// is changed here: a failed check ends in a ProtocolException or, for raggedBatchMessage, in a
// message.
bool isConstant(const db::Column* column) { return column->getContainerKind() == db::ContainerKind::Const; }

// The same index addresses the dataframe and the packed columns, so a given `packedColumns` must
// have an entry for every column up to the last packed one. For a packed class the size of the
// column itself is not consulted.
size_t vectorRows(const db::Dataframe& df, size_t i, const std::vector<db::arrow::PackedColumn>* packedColumns) {
    const db::Column* column = df.getColumnAt(i);
    return packedColumns != nullptr && isPackedClass(column->getKind())
               ? packedRowCount(column->getKind(), (*packedColumns)[i])
               : column->size();
}

using TextColumns = db::TypeList<db::ColumnVector<std::string>, db::ColumnVector<std::optional<std::string>>,
                                 db::ColumnConst<std::string>, db::ColumnConst<std::optional<std::string>>>;

// Place of the first bad text in a column: its row, and the byte counted from the start of that
// row's text, not from the start of the packed bytes.
struct BadText {
    size_t row;
    size_t byte;
};

// The ASCII test comes first because ASCII is valid UTF-8 by definition, so such a text needs no
// search for an offset.
std::optional<BadText> badText(std::string_view text, size_t row) {
    if (db::isAscii(text)) {
        return std::nullopt;
    }
    const size_t offset = db::invalidUtf8Offset(text);
    return offset == std::string_view::npos ? std::nullopt : std::optional<BadText>({row, offset});
}

const std::string* textOf(const std::string& value) { return &value; }
// An absent text is a null pointer, which the callers skip; an empty text is present and gets
// checked.
const std::string* textOf(const std::optional<std::string>& value) { return value ? &*value : nullptr; }

// The column's own values: one check per text.
template <class C>
std::optional<BadText> badTextIn(const C& column) {
    // A constant without a value has nothing to check; one with a value is read once and reported
    // as row 0, however many rows it stands for.
    if constexpr (C::containerKind == db::ContainerKind::Const) {
        const std::string* text = column.isEmpty() ? nullptr : textOf(column.getValue());
        return text != nullptr ? badText(*text, 0) : std::nullopt;
    } else {
        const auto& values = column.getValues();
        for (size_t row = 0; row < values.size(); ++row) {
            if (const std::string* text = textOf(values[row])) {
                if (std::optional<BadText> bad = badText(*text, row)) {
                    return bad;
                }
            }
        }
        return std::nullopt;
    }
}

// Packed texts: one pass over the bytes of all rows. A sequence that spans two rows is whole in the
// bytes but broken in each row, so a row next to a boundary that falls on a continuation byte is
// checked on its own too. Bytes that are all ASCII (most results) hold neither, which one OR over
// the words tells without the walk over the rows.
std::optional<BadText> badTextIn(const db::arrow::PackedColumn& packed) {
    const size_t rows = packed.listRowCount();
    // Row r covers the bytes from offsets[r] up to offsets[r + 1], so offsets[rows] is the end of
    // the last row. With no rows the offsets are not read at all.
    const std::string_view bytes(packed.values.data(), rows == 0 ? 0 : static_cast<size_t>(packed.offsets[rows]));
    if (db::isAscii(bytes)) {
        return std::nullopt;
    }
    const size_t offset = db::invalidUtf8Offset(bytes);
    for (size_t row = 0; row < rows; ++row) {
        const auto start = static_cast<size_t>(packed.offsets[row]);
        const auto end = static_cast<size_t>(packed.offsets[row + 1]);
        // Example: the two bytes C3 A9 form one letter. If row 0 ends with C3 and row 1 starts
        // with A9, the joined bytes are valid and offset is npos, but bytes[end] of row 0 is a
        // continuation byte, so row 0 is checked alone and found bad. An empty row is never
        // suspect.
        const bool suspect = (offset >= start && offset < end) ||
                             (start < end && (db::isContinuationByte(bytes[start]) ||
                                              (end < bytes.size() && db::isContinuationByte(bytes[end]))));
        if (suspect) {
            // Checking the row's own slice makes the reported byte relative to the row and stops a
            // sequence from borrowing bytes of the next row.
            if (std::optional<BadText> bad = badText(bytes.substr(start, end - start), row)) {
                return bad;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

void checkBatchTexts(const db::Dataframe& df, const std::vector<db::arrow::PackedColumn>* packedColumns,
                     size_t batchIndex, bool columnTextsAscii) {
    for (size_t i = 0; i < df.size(); ++i) {
        const db::Column* column = df.getColumnAt(i);
        std::optional<BadText> bad;
        db::visitKind<TextColumns>(column->getKind(), [&]<class C>() {
            // Packed rows are read whatever `columnTextsAscii` says, since that flag speaks only
            // for texts decoded into columns.
            if (packedColumns != nullptr && isPackedClass(column->getKind())) {
                bad = badTextIn((*packedColumns)[i]);
            } else if (!columnTextsAscii) {
                bad = badTextIn(static_cast<const C&>(*column));
            }
        });
        if (bad) {
            throw ProtocolException(fmt::format("Text of column {} ({}) in row {} of batch {} is not valid UTF-8 (byte {})",
                                                i, db::quotedForMessage(df.columns()[i]->getName()), bad->row,
                                                batchIndex, bad->byte));
        }
    }
}

size_t batchRowCount(const db::Dataframe& df, const std::vector<db::arrow::PackedColumn>* packedColumns) {
    size_t rows = 0;
    size_t constantRows = 0;
    bool hasVectors = false;
    for (size_t i = 0; i < df.size(); ++i) {
        if (isConstant(df.getColumnAt(i))) {
            constantRows = std::max(constantRows, df.getColumnAt(i)->size());
            continue;
        }
        // Seeing a vector column matters even when it is empty: an empty vector beside a constant
        // with a value gives 0 rows, not 1. Vectors of 3 rows beside that constant give 3.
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
        // The first vector column only sets the measure. Each later one is compared with it, so
        // with lengths 4, 4, 3, 5 the message names the first and the third of them.
        if (!first) {
            first = i;
            continue;
        }
        const size_t firstRows = vectorRows(df, *first, packedColumns);
        const size_t rows = vectorRows(df, i, packedColumns);
        if (rows != firstRows) {
            return fmt::format("Vector columns of one batch differ in length: column {} ({}) holds {} rows, column {} ({}) {}",
                               *first, db::quotedForMessage(df.columns()[*first]->getName()), firstRows, i,
                               db::quotedForMessage(df.columns()[i]->getName()), rows);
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
