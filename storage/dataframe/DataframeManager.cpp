/*
 * Deletes the named columns handed to addColumn when it is destroyed, and counts tags up from 0.
 */
#include "storage/dataframe/DataframeManager.h"

#include "storage/dataframe/NamedColumn.h"

namespace db {

DataframeManager::~DataframeManager() {
    for (NamedColumn* column : _columns) {
        delete column;
    }
}

void DataframeManager::addColumn(NamedColumn* column) { _columns.push_back(column); }

ColumnTag DataframeManager::allocTag() { return _nextTag++; }

}  // namespace db
