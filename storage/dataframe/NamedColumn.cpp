/*
 * Ties a column to a tag and keeps its name in the manager's table at that tag, so named columns
 * sharing a tag share the name.
 */
#include "storage/dataframe/NamedColumn.h"

#include "storage/dataframe/DataframeManager.h"

#include <memory>

namespace db {

NamedColumn::NamedColumn(DataframeManager* manager, ColumnTag tag, Column* column)
    : _manager(manager), _tag(tag), _column(column) {}

NamedColumn* NamedColumn::create(DataframeManager* manager, Column* column, ColumnTag tag) {
    // Holds the object until the manager has listed it, so a throwing addColumn does not leak it.
    std::unique_ptr<NamedColumn> named(new NamedColumn(manager, tag, column));
    manager->addColumn(named.get());
    return named.release();
}

std::string_view NamedColumn::getName() const {
    const auto& names = _manager->_names;
    return _tag < names.size() ? names[_tag] : _manager->_emptyName;
}

void NamedColumn::rename(std::string_view name) {
    auto& names = _manager->_names;
    if (names.size() <= _tag) {
        // Tags skipped by the growth get empty names.
        names.resize(size_t{_tag} + 1);
    }
    names[_tag] = name;
}

}  // namespace db
