// An ordered list of named columns with the whole-table operations on them.
#pragma once

#include "storage/dataframe/ColumnTag.h"

#include <cstddef>
#include <iosfwd>
#include <vector>

namespace db {

class Column;
class NamedColumn;

// Holds pointers only: it owns neither the named columns (their manager does) nor the columns
// (the local memory does), and must not outlive either.
class Dataframe {
public:
    Dataframe() = default;
    Dataframe(const Dataframe&) = delete;
    Dataframe& operator=(const Dataframe&) = delete;

    size_t size() const { return _columns.size(); }
    const std::vector<NamedColumn*>& columns() const { return _columns; }
    Column* getColumnAt(size_t i) const;

    // No check for null or repeated tags: a repeated tag is listed twice and wins the tag index.
    void addColumn(NamedColumn* column);
    // Empties every column; columns, names and order stay.
    void clear();

    // The largest column size: constants count 1 when they hold a value, 0 when empty.
    size_t getLogicalRowCount() const;
    // Whether all non-constant columns have the same size.
    bool isRectangular() const;
    // Same column count and the same kind code at every position.
    bool hasSameShape(const Dataframe* other) const;

    // Appends the rows of `other` below this dataframe's, pairing columns by position; a constant
    // source fills its rows with its value, a short vector source leaves default values.
    // `other` may be this dataframe: its rows then appear twice.
    void append(const Dataframe* other);
    void copyFrom(const Dataframe* other);
    void copyFromLine(const Dataframe* other, size_t startRow, size_t rowCount);

    // Tab-separated table of the columns' dumps side by side, headed by tags and names.
    void dump(std::ostream& out) const;

private:
    std::vector<NamedColumn*> _columns;
    std::vector<NamedColumn*> _tagIndex;
};

}  // namespace db
