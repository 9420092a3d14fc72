// Copy and move semantics of entity lists.
#include "storage/columns/EntityList.h"

#include <utility>

namespace db {

EntityList::EntityList() noexcept = default;

EntityList::~EntityList() = default;

EntityList::EntityList(const EntityList& other) {
    _entries.reserve(other._entries.size());
    _entries.insert(_entries.end(), other._entries.begin(), other._entries.end());
}

EntityList::EntityList(EntityList&& other) noexcept : _entries(std::move(other._entries)) {
    std::vector<Entry>().swap(other._entries);
}

EntityList& EntityList::operator=(const EntityList& other) {
    if (this != &other) {
        // Vector copy assignment keeps the storage when it suffices and otherwise allocates
        // exactly the source's size.
        _entries = other._entries;
    }
    return *this;
}

EntityList& EntityList::operator=(EntityList&& other) noexcept {
    std::vector<Entry> taken(std::move(other._entries));
    std::vector<Entry>().swap(other._entries);
    // The previous storage leaves with `taken`.
    _entries.swap(taken);
    return *this;
}

}  // namespace db
