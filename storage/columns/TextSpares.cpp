// Taking back the buffers of released texts.
#include "storage/columns/TextSpares.h"

#include <algorithm>
#include <cstddef>
#include <new>

namespace db {

void TextSpares::giveBack(std::vector<std::string>& texts) noexcept {
    // Buffers given back go first into the places of those taken (empty strings by now), so that
    // keeping them costs no pass to remove the taken places.
    std::array<size_t, capacityCount> filled{};
    try {
        for (std::string& text : texts) {
            const size_t capacity = text.capacity();
            if (capacity <= inlineCapacity || capacity > maxKeptCapacity) {
                continue;
            }
            const size_t index = capacityIndex(capacity);
            if (capacity != capacityAt(index)) {
                continue;
            }
            Spares& spares = _spares[index];
            if (filled[index] < spares.next) {
                spares.buffers[filled[index]] = std::move(text);
            } else {
                spares.buffers.push_back(std::move(text));
            }
            ++filled[index];
        }
    } catch (const std::bad_alloc&) {
        // The string that found no room, and those after it, are freed with the column.
    }
    for (size_t index = 0; index < capacityCount; ++index) {
        Spares& spares = _spares[index];
        const size_t refilled = std::min(filled[index], spares.next);
        spares.buffers.erase(spares.buffers.begin() + static_cast<std::ptrdiff_t>(refilled),
                             spares.buffers.begin() + static_cast<std::ptrdiff_t>(spares.next));
        spares.next = 0;
    }
    texts.clear();
    if (texts.capacity() > _storage.capacity()) {
        texts.swap(_storage);
    }
}

size_t TextSpares::spareCount() const {
    size_t count = 0;
    for (const Spares& spares : _spares) {
        count += spares.buffers.size() - spares.next;
    }
    return count;
}

}  // namespace db
