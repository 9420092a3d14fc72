// db::ColumnConst<T>: one value of type T standing for every row, or no value at all.
//
// The member functions are compiled once, in ColumnConst.cpp, for exactly the value types of
// KORVEL_CONST_VALUE_TYPES; no other instantiation exists.
#pragma once

#include "storage/columns/Column.h"
#include "storage/columns/ColumnValueTypes.h"
#include "storage/columns/InternalKind.h"

#include <type_traits>
#include <utility>

namespace db {

template <class T>
class ColumnConst final : public Column {
public:
    static constexpr ContainerKind containerKind = ContainerKind::Const;
    static constexpr uint8_t internalKind = InternalKind<T>::value;
    static constexpr uint16_t kindCode = makeKindCode(containerKind, internalKind);

    // Empty with a value-initialised value; a null constant holds its (null) value from the start.
    ColumnConst() : Column(kindCode), _value(), _empty(!std::is_same_v<T, PropertyNull>) {}

    T& getValue() { return _value; }
    const T& getValue() const { return _value; }
    bool isEmpty() const { return _empty; }

    // Stores `value` and marks the column as holding it (also for an empty optional).
    void set(T value) {
        _value = std::move(value);
        _empty = false;
    }

    // 1 when the column holds its value, else 0.
    size_t size() const override;
    // Marks the column empty; the stored value is left as it is.
    void clear() override;
    // Copies the value and the emptiness of `other`.
    void assign(const Column* other) override;
    // With rowCount > 0 takes `other`'s value (whatever startLine, whether or not `other` is
    // empty); with rowCount 0 marks the column empty.
    void assignFromLine(const Column* other, size_t startLine, size_t rowCount) override;
    // Only the stored value's text, written whether or not the column is empty.
    void dump(std::ostream& out) const override;
    ContainerKind getContainerKind() const override;
    uint8_t getInternalKind() const override;
    std::string_view getTypeName() const override;

private:
    T _value;
    bool _empty;
};

#define KORVEL_DECLARE_COLUMN_CONST(T) extern template class ColumnConst<KORVEL_UNPARENTHESIZE(T)>;
KORVEL_CONST_VALUE_TYPES(KORVEL_DECLARE_COLUMN_CONST)
#undef KORVEL_DECLARE_COLUMN_CONST

}  // namespace db
