// Hands out column tags, keeps the name of every tag and owns the named columns of one result.
#pragma once

#include "storage/dataframe/ColumnTag.h"

#include <string_view>
#include <vector>

namespace db {

class NamedColumn;

// Names are views: whoever renames a column keeps the text alive at a fixed address for as long
// as the name is read. Destroying the manager deletes its named columns, never their columns.
class DataframeManager {
public:
    DataframeManager() = default;
    ~DataframeManager();
    DataframeManager(const DataframeManager&) = delete;
    DataframeManager& operator=(const DataframeManager&) = delete;

    // Takes ownership of `column`.
    void addColumn(NamedColumn* column);
    ColumnTag allocTag();

private:
    friend class NamedColumn;

    uint32_t _nextTag = 0;
    std::vector<std::string_view> _names;
    std::string_view _emptyName;
    std::vector<NamedColumn*> _columns;
};

}  // namespace db
