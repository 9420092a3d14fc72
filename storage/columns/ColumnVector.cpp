// The vector column template, instantiated here for every vector value type.
#include "storage/columns/ColumnVector.h"

#include "errors/KorvelAssert.h"
#include "storage/columns/DebugDump.h"
#include "storage/columns/NameOf.h"

#include <fmt/format.h>

namespace db {

// Keeps one vector element per row, so the vector's length is the row count. Both copying methods
// first check that the source has the same T, and assignFromLine also checks the range, before
// anything is changed. After that, assignFromLine takes one of two paths: it trims the vector in
// place when the source is this column, and otherwise refills it from the other column.
template <class T>
size_t ColumnVector<T>::size() const {
    return _values.size();
}

template <class T>
void ColumnVector<T>::clear() {
    _values.clear();
}

template <class T>
void ColumnVector<T>::assign(const Column* other) {
    const auto* otherCol = dynamic_cast<const ColumnVector<T>*>(other);
    korvelAssert(otherCol, "ColumnVector::assign: other is not a ColumnVector of the same type");
    // Vector copy assignment ignores self-assignment, reuses sufficient capacity and otherwise
    // allocates exactly the source's size.
    _values = otherCol->_values;
}

template <class T>
void ColumnVector<T>::assignFromLine(const Column* other, size_t startLine, size_t rowCount) {
    const auto* otherCol = dynamic_cast<const ColumnVector<T>*>(other);
    korvelAssert(otherCol, "ColumnVector::assignFromLine: other is not a ColumnVector of the same type");
    const size_t sourceRows = otherCol->_values.size();
    // Written as a subtraction because startLine + rowCount could wrap around; the first test
    // keeps sourceRows - startLine from going below zero. With 6 rows and startLine 4, rowCount 2
    // passes and 3 fails.
    korvelAssert(startLine <= sourceRows && rowCount <= sourceRows - startLine,
                 "ColumnVector::assignFromLine: rows {} to {} lie outside a column of {} rows", startLine,
                 startLine + rowCount, sourceRows);
    // The tail goes first, because erasing the front would shift the rows and make startLine +
    // rowCount point at the wrong one. From 6 rows with startLine 2 and rowCount 3, the first
    // erase drops row 5 and the second drops rows 0 and 1, leaving rows 2, 3 and 4.
    if (otherCol == this) {
        // Copying from itself must not destroy the source rows first.
        _values.erase(_values.begin() + static_cast<std::ptrdiff_t>(startLine + rowCount), _values.end());
        _values.erase(_values.begin(), _values.begin() + static_cast<std::ptrdiff_t>(startLine));
        return;
    }
    const auto first = otherCol->_values.begin() + static_cast<std::ptrdiff_t>(startLine);
    // `first` stays valid here because it points into another column's vector, the case of this
    // same column having returned above.
    _values.clear();
    _values.insert(_values.end(), first, first + static_cast<std::ptrdiff_t>(rowCount));
}

template <class T>
void ColumnVector<T>::dump(std::ostream& out) const {
    DebugDump::dumpString(out, fmt::format("Vec, sz={}", _values.size()));
    DebugDump::dumpString(out, fmt::format("@{}", fmt::ptr(this)));
    for (const T& value : _values) {
        DebugDump::dump(out, value);
    }
}

template <class T>
ContainerKind ColumnVector<T>::getContainerKind() const {
    return containerKind;
}

template <class T>
uint8_t ColumnVector<T>::getInternalKind() const {
    return internalKind;
}

template <class T>
std::string_view ColumnVector<T>::getTypeName() const {
    return NameOf<ColumnVector<T>>::get();
}

// Must expand the same list as the extern template declarations in the header; a type declared
// there but not instantiated here would fail at link time.
#define KORVEL_INSTANTIATE_COLUMN_VECTOR(T) template class ColumnVector<KORVEL_UNPARENTHESIZE(T)>;
KORVEL_VECTOR_VALUE_TYPES(KORVEL_INSTANTIATE_COLUMN_VECTOR)
#undef KORVEL_INSTANTIATE_COLUMN_VECTOR

}  // namespace db
