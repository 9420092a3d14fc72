// The string-table column.
#include "storage/columns/ColumnStringTable.h"

#include "errors/KorvelAssert.h"
#include "storage/columns/NameOf.h"

#include <ostream>

namespace db {

// Groups string columns that it points to but does not own, and finds them by header text.
// setHeaders fills the index from header to position, and findFieldByHeader turns that position
// into a field, so headers and fields must be in the same order. The remaining operations walk
// `_columns` and pass the work on to each field.
ColumnStringTable::ColumnStringTable() : Column(kindCode) {}

ColumnStringTable::~ColumnStringTable() = default;

void ColumnStringTable::setHeaders(std::vector<std::string>& headers) {
    _headers.swap(headers);
    _headerIndex.clear();
    _headerIndex.max_load_factor(1.0f);
    _headerIndex.reserve(_headers.size());
    // The keys are views into `_headers`, so they are built only after the swap has put the
    // strings in their final place. For the headers "id", "name", "id" the index ends with "id" at
    // 2 and "name" at 1.
    for (size_t i = 0; i < _headers.size(); ++i) {
        _headerIndex[_headers[i]] = i;
    }
}

ColumnVector<std::string>* ColumnStringTable::findFieldByHeader(std::string_view header) const {
    const auto found = _headerIndex.find(header);
    // Headers and fields are set separately, so there may be more headers than fields: with 3
    // headers and 2 fields, the header at position 2 is found but yields null.
    if (found == _headerIndex.end() || found->second >= _columns.size()) {
        return nullptr;
    }
    return _columns[found->second];
}

// Only the first field is asked, so the result describes the whole table only while the fields
// have equal lengths.
size_t ColumnStringTable::getRowCount() const { return _columns.empty() ? 0 : _columns.front()->size(); }

size_t ColumnStringTable::size() const { return getRowCount(); }

void ColumnStringTable::clear() {
    for (ColumnVector<std::string>* field : _columns) {
        field->clear();
    }
}

void ColumnStringTable::assign(const Column* other) {
    const auto* src = dynamic_cast<const ColumnStringTable*>(other);
    korvelAssert(src, "ColumnStringTable::assign: other is not a ColumnStringTable");
    // Checked before the loop, so a mismatch leaves every field unchanged and src is never indexed
    // past its end.
    korvelAssert(_columns.size() == src->_columns.size(), "ColumnStringTable::assign: field count mismatch");
    for (size_t i = 0; i < _columns.size(); ++i) {
        // Copies the values into this table's own field; copying the pointer would make both
        // tables share one column. Headers are not copied.
        _columns[i]->assign(src->_columns[i]);
    }
}

void ColumnStringTable::assignFromLine(const Column* other, size_t startLine, size_t rowCount) {
    const auto* src = dynamic_cast<const ColumnStringTable*>(other);
    korvelAssert(src, "ColumnStringTable::assignFromLine: other is not a ColumnStringTable");
    korvelAssert(_columns.size() == src->_columns.size(),
                 "ColumnStringTable::assignFromLine: field count mismatch");
    for (size_t i = 0; i < _columns.size(); ++i) {
        // Each field checks the range against its own source field.
        _columns[i]->assignFromLine(src->_columns[i], startLine, rowCount);
    }
}

void ColumnStringTable::dump(std::ostream& out) const {
    out << "ColumnStringTable(fields=" << _columns.size() << ", rows=" << getRowCount() << ")";
}

ContainerKind ColumnStringTable::getContainerKind() const { return containerKind; }

uint8_t ColumnStringTable::getInternalKind() const { return internalKind; }

std::string_view ColumnStringTable::getTypeName() const { return NameOf<ColumnStringTable>::get(); }

}  // namespace db
