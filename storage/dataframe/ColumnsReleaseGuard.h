// db::ColumnsReleaseGuard: hands the columns of a dataframe back to their pools when a scope ends.
#pragma once

namespace db {

class Dataframe;
class LocalMemory;

// When destroyed, releases every column that the dataframe lists at that moment to `memory`
// (LocalMemory::release), so that a query's columns and their values do not outlive it and later
// queries reuse the column objects. The dataframe, its named columns and the memory must outlive
// the guard; the columns must not be used after it. A column listed twice, or not made by
// `memory`, is a broken invariant and ends the process (the release fails inside a destructor).
class ColumnsReleaseGuard {
public:
    ColumnsReleaseGuard(const Dataframe* df, LocalMemory* memory) : _df(df), _memory(memory) {}
    ~ColumnsReleaseGuard();
    ColumnsReleaseGuard(const ColumnsReleaseGuard&) = delete;
    ColumnsReleaseGuard& operator=(const ColumnsReleaseGuard&) = delete;

private:
    const Dataframe* _df;
    LocalMemory* _memory;
};

}  // namespace db
