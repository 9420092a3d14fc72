// db::ColumnAllocator: makes new columns of one class and takes them back.
#pragma once

#include "storage/columns/Column.h"

#include <functional>
#include <utility>

namespace db {

class ColumnAllocator {
public:
    ColumnAllocator(std::function<Column*()> allocate, std::function<void(Column*)> release)
        : _allocate(std::move(allocate)), _release(std::move(release)) {}

    // A new, empty column owned by its pool.
    Column* allocate() const { return _allocate(); }
    // Hands a column made by allocate() back to its pool, which frees its values and reuses it.
    void release(Column* column) const { _release(column); }

private:
    std::function<Column*()> _allocate;
    std::function<void(Column*)> _release;
};

}  // namespace db
