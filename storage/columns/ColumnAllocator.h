// db::ColumnAllocator: makes new columns of one class.
#pragma once

#include "storage/columns/Column.h"

#include <functional>
#include <utility>

namespace db {

class ColumnAllocator {
public:
    explicit ColumnAllocator(std::function<Column*()> allocate) : _allocate(std::move(allocate)) {}

    // A new, empty column owned by its pool.
    Column* allocate() const { return _allocate(); }

private:
    std::function<Column*()> _allocate;
};

}  // namespace db
