// net::proto::FirstConstants: the constants rule of a whole result.
#pragma once

#include <vector>

namespace db {
class Column;
class Dataframe;
class LocalMemory;
}  // namespace db

namespace net::proto {

// The rule: the first batch whose constant column holds a value (with or without rows) gives that
// column's value in every row of the result. `kept` takes `batchColumn`'s value when it holds none
// yet; returns whether `kept` holds a value afterwards. Both must be of one class.
bool keepFirstConstant(const db::Column* batchColumn, db::Column* kept);

// Applies the rule to a result read batch by batch: keeps the first value of each constant column
// in a column of its own (from the LocalMemory's pools, returned at destruction) and gives it to
// the later batches' constant columns before they are handed over.
class FirstConstants {
public:
    explicit FirstConstants(db::LocalMemory* memory) : _memory(memory) {}
    ~FirstConstants();
    FirstConstants(const FirstConstants&) = delete;
    FirstConstants& operator=(const FirstConstants&) = delete;

    // `batch` has the result's columns (the same classes in every batch).
    void apply(db::Dataframe& batch);

private:
    db::LocalMemory* _memory;
    // Per column position: the kept constant, or null for a vector column.
    std::vector<db::Column*> _kept;
};

}  // namespace net::proto
