// An owning list of references to graph entities, each a node or an edge.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

namespace db {

class EntityList {
public:
    struct Entry {
        uint8_t isEdge;  // 0 for a node, any other value for an edge
        uint64_t id;

        bool refersToEdge() const { return isEdge != 0; }
    };
    static_assert(std::is_trivially_copyable_v<Entry>);

    // Empty and without storage.
    EntityList() noexcept;
    ~EntityList();
    // Allocates exactly as many entries as `other` holds.
    EntityList(const EntityList& other);
    // Takes `other`'s storage; `other` is left empty without storage.
    EntityList(EntityList&& other) noexcept;
    // Reuses this list's storage when it is large enough, else reallocates to `other`'s size.
    EntityList& operator=(const EntityList& other);
    // Frees this list's storage and takes `other`'s; `other` is left empty without storage.
    EntityList& operator=(EntityList&& other) noexcept;

    // The decoder reserves the announced entry count and appends entries through this.
    std::vector<Entry>& getEntries() { return _entries; }
    const std::vector<Entry>& getEntries() const { return _entries; }

private:
    std::vector<Entry> _entries;
};

}  // namespace db
