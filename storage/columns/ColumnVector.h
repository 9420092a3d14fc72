// db::ColumnVector<T>: one value of type T per row, in a std::vector.
//
// The member functions are compiled once, in ColumnVector.cpp, for exactly the value types of
// KORVEL_VECTOR_VALUE_TYPES; no other instantiation exists.
#pragma once

#include "storage/columns/Column.h"
#include "storage/columns/ColumnValueTypes.h"
#include "storage/columns/InternalKind.h"

#include <vector>

namespace db {

template <class T>
class ColumnVector final : public Column {
public:
    static constexpr ContainerKind containerKind = ContainerKind::Vector;
    static constexpr uint8_t internalKind = InternalKind<T>::value;
    static constexpr uint16_t kindCode = makeKindCode(containerKind, internalKind);

    // No rows.
    ColumnVector() : Column(kindCode) {}

    // The row values in row order. Writers resize it and write into its storage directly.
    std::vector<T>& getValues() { return _values; }
    const std::vector<T>& getValues() const { return _values; }

    size_t size() const override;
    // Keeps the capacity, so that the decoder refills the column without reallocating.
    void clear() override;
    // Self-assignment changes nothing; the storage is reused when its capacity suffices.
    void assign(const Column* other) override;
    // The range must lie within `other`; a range beyond it throws FatalException.
    void assignFromLine(const Column* other, size_t startLine, size_t rowCount) override;
    // "Vec, sz=N", "@<address>", then one line per row.
    void dump(std::ostream& out) const override;
    ContainerKind getContainerKind() const override;
    uint8_t getInternalKind() const override;
    std::string_view getTypeName() const override;

private:
    std::vector<T> _values;
};

#define KORVEL_DECLARE_COLUMN_VECTOR(T) extern template class ColumnVector<KORVEL_UNPARENTHESIZE(T)>;
KORVEL_VECTOR_VALUE_TYPES(KORVEL_DECLARE_COLUMN_VECTOR)
#undef KORVEL_DECLARE_COLUMN_VECTOR

}  // namespace db
