// db::ColumnSet<T>: a hash set of identifiers without row order.
//
// Compiled once, in ColumnSet.cpp, for the identifier types of KORVEL_SET_VALUE_TYPES.
#pragma once

#include "storage/columns/Column.h"
#include "storage/columns/ColumnValueTypes.h"
#include "storage/columns/InternalKind.h"

#include <unordered_set>

namespace db {

template <class T>
class ColumnSet final : public Column {
public:
    static constexpr ContainerKind containerKind = ContainerKind::Set;
    static constexpr uint8_t internalKind = InternalKind<T>::value;
    static constexpr uint16_t kindCode = makeKindCode(containerKind, internalKind);

    // Empty.
    ColumnSet() : Column(kindCode) {}

    std::unordered_set<T>& getValues() { return _values; }
    const std::unordered_set<T>& getValues() const { return _values; }

    size_t size() const override;
    // Keeps the bucket array.
    void clear() override;
    void assign(const Column* other) override;
    // Sets have no rows to pick from: every call throws FatalException and changes nothing.
    void assignFromLine(const Column* other, size_t startLine, size_t rowCount) override;
    // "ColumnSet of size=N", then one line per element in iteration order.
    void dump(std::ostream& out) const override;
    ContainerKind getContainerKind() const override;
    uint8_t getInternalKind() const override;
    std::string_view getTypeName() const override;

private:
    std::unordered_set<T> _values;
};

#define KORVEL_DECLARE_COLUMN_SET(T) extern template class ColumnSet<KORVEL_UNPARENTHESIZE(T)>;
KORVEL_SET_VALUE_TYPES(KORVEL_DECLARE_COLUMN_SET)
#undef KORVEL_DECLARE_COLUMN_SET

}  // namespace db
