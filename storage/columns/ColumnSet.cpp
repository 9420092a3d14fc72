// The set column template, instantiated here for both identifier kinds that have sets.
#include "storage/columns/ColumnSet.h"

#include "errors/KorvelAssert.h"
#include "storage/columns/DebugDump.h"
#include "storage/columns/NameOf.h"

namespace db {

// Wraps a hash set, so size() counts distinct identifiers rather than rows, and adding one that is
// already there changes nothing. Whole sets can be copied with assign, but assignFromLine has no
// meaning without row positions and fails for every argument.
template <class T>
size_t ColumnSet<T>::size() const {
    return _values.size();
}

template <class T>
void ColumnSet<T>::clear() {
    _values.clear();
}

template <class T>
void ColumnSet<T>::assign(const Column* other) {
    const auto* otherCol = dynamic_cast<const ColumnSet<T>*>(other);
    korvelAssert(otherCol, "ColumnSet::assign: other is not a ColumnSet of the same type");
    if (otherCol != this) {
        _values = otherCol->_values;
    }
}

template <class T>
void ColumnSet<T>::assignFromLine(const Column*, size_t, size_t) {
    // The condition is constant, so even a request for zero rows fails; callers that handle
    // columns of any kind must keep sets away from this call.
    korvelAssert(false, "ColumnSet::assignFromLine: not implemented for ColumnSet");
}

template <class T>
void ColumnSet<T>::dump(std::ostream& out) const {
    out << "ColumnSet of size=" << _values.size() << '\n';
    // Iteration order is unspecified, so two sets with equal elements may print their lines in
    // different orders.
    for (const T& value : _values) {
        DebugDump::dump(out, value);
    }
}

template <class T>
ContainerKind ColumnSet<T>::getContainerKind() const {
    return containerKind;
}

template <class T>
uint8_t ColumnSet<T>::getInternalKind() const {
    return internalKind;
}

template <class T>
std::string_view ColumnSet<T>::getTypeName() const {
    return NameOf<ColumnSet<T>>::get();
}

// Each listed type needs a std::hash specialisation and equality, which std::unordered_set uses.
#define KORVEL_INSTANTIATE_COLUMN_SET(T) template class ColumnSet<KORVEL_UNPARENTHESIZE(T)>;
KORVEL_SET_VALUE_TYPES(KORVEL_INSTANTIATE_COLUMN_SET)
#undef KORVEL_INSTANTIATE_COLUMN_SET

}  // namespace db
