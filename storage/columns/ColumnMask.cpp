// The row mask column.
#include "storage/columns/ColumnMask.h"

#include "errors/KorvelAssert.h"
#include "storage/columns/DebugDump.h"
#include "storage/columns/NameOf.h"

namespace db {

// Stores the mask as a plain vector of bytes, whose length is the row count. Both copying methods
// check the class of the source before they touch `_values`, so a failed assertion leaves the mask
// as it was. assign takes the whole source, while assignFromLine takes a checked range of it.
size_t ColumnMask::size() const { return _values.size(); }

void ColumnMask::clear() { _values.clear(); }

void ColumnMask::assign(const Column* other) {
    const auto* otherCol = dynamic_cast<const ColumnMask*>(other);
    korvelAssert(otherCol, "ColumnMask::assign: other is not a ColumnMask of the same type");
    _values = otherCol->_values;
}

void ColumnMask::assignFromLine(const Column* other, size_t startLine, size_t rowCount) {
    const auto* otherCol = dynamic_cast<const ColumnMask*>(other);
    korvelAssert(otherCol, "ColumnMask::assignFromLine: other is not a ColumnMask of the same type");
    const size_t sourceRows = otherCol->_values.size();
    // Comparing with the remaining rows avoids the sum startLine + rowCount, which could wrap
    // around. The first test must come first, since it keeps the subtraction from going below
    // zero. With 5 source rows and startLine 3, rowCount 2 passes and 3 fails; startLine 5 with
    // rowCount 0 is a valid empty range.
    korvelAssert(startLine <= sourceRows && rowCount <= sourceRows - startLine,
                 "ColumnMask::assignFromLine: rows {} to {} lie outside a mask of {} rows", startLine,
                 startLine + rowCount, sourceRows);
    // Copy through a temporary so that a mask may also copy a range of itself.
    std::vector<uint8_t> range(otherCol->_values.begin() + static_cast<std::ptrdiff_t>(startLine),
                               otherCol->_values.begin() + static_cast<std::ptrdiff_t>(startLine + rowCount));
    // Clearing and inserting reuses the capacity already held; `range` is a separate copy, so this
    // is harmless even when the source is this mask.
    _values.clear();
    _values.insert(_values.end(), range.begin(), range.end());
}

void ColumnMask::dump(std::ostream& out) const {
    out << "ColumnMask of size=" << _values.size() << '\n';
    for (uint8_t entry : _values) {
        DebugDump::dumpImpl(out, entry);
    }
}

ContainerKind ColumnMask::getContainerKind() const { return containerKind; }

uint8_t ColumnMask::getInternalKind() const { return internalKind; }

std::string_view ColumnMask::getTypeName() const { return NameOf<ColumnMask>::get(); }

}  // namespace db
