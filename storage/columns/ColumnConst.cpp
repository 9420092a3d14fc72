// The constant column template, instantiated here for every constant value type.
#include "storage/columns/ColumnConst.h"

#include "errors/KorvelAssert.h"
#include "storage/columns/DebugDump.h"
#include "storage/columns/NameOf.h"

namespace db {

// Holds one value and a separate flag that says whether it counts, so size() is read from the flag
// and not from the value. The two copying methods accept only a source with the same T: the cast
// gives null for any other column, and for a null pointer, and the assertion then stops the copy
// before a member changes.
template <class T>
size_t ColumnConst<T>::size() const {
    return _empty ? 0 : 1;
}

template <class T>
void ColumnConst<T>::clear() {
    _empty = true;
}

template <class T>
void ColumnConst<T>::assign(const Column* other) {
    const auto* otherCol = dynamic_cast<const ColumnConst<T>*>(other);
    korvelAssert(otherCol, "ColumnConst::assign: other is not a ColumnConst of the same type");
    _value = otherCol->_value;
    _empty = otherCol->_empty;
}

template <class T>
void ColumnConst<T>::assignFromLine(const Column* other, size_t, size_t rowCount) {
    const auto* otherCol = dynamic_cast<const ColumnConst<T>*>(other);
    korvelAssert(otherCol, "ColumnConst::assignFromLine: other is not a ColumnConst of the same type");
    // There are no rows to select, so only zero or non-zero matters: rowCount 5 gives size() 1,
    // rowCount 0 gives size() 0 and leaves the old value stored.
    if (rowCount == 0) {
        _empty = true;
        return;
    }
    _value = otherCol->_value;
    _empty = false;
}

template <class T>
void ColumnConst<T>::dump(std::ostream& out) const {
    DebugDump::dump(out, _value);
}

template <class T>
ContainerKind ColumnConst<T>::getContainerKind() const {
    return containerKind;
}

template <class T>
uint8_t ColumnConst<T>::getInternalKind() const {
    return internalKind;
}

template <class T>
std::string_view ColumnConst<T>::getTypeName() const {
    return NameOf<ColumnConst<T>>::get();
}

// Supplies the definitions that the extern template declarations in the header promise; both
// expand the same list, so they cannot drift apart.
#define KORVEL_INSTANTIATE_COLUMN_CONST(T) template class ColumnConst<KORVEL_UNPARENTHESIZE(T)>;
KORVEL_CONST_VALUE_TYPES(KORVEL_INSTANTIATE_COLUMN_CONST)
#undef KORVEL_INSTANTIATE_COLUMN_CONST

}  // namespace db
