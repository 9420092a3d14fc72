// A column bound to a tag and, through its manager, to a name.
#pragma once

#include "storage/dataframe/ColumnTag.h"

#include <string_view>

namespace db {

class Column;
class DataframeManager;

class NamedColumn {
public:
    // Creates a named column owned by `manager`; it has no name yet and belongs to no dataframe.
    static NamedColumn* create(DataframeManager* manager, Column* column, ColumnTag tag);

    NamedColumn(const NamedColumn&) = delete;
    NamedColumn& operator=(const NamedColumn&) = delete;

    // The empty name when the column was never renamed.
    std::string_view getName() const;
    // Stores the view, not a copy: the caller keeps the text alive and in place.
    void rename(std::string_view name);

    Column* getColumn() const { return _column; }
    ColumnTag getTag() const { return _tag; }

private:
    NamedColumn(DataframeManager* manager, ColumnTag tag, Column* column);

    DataframeManager* _manager;
    ColumnTag _tag;
    Column* _column;
};

}  // namespace db
