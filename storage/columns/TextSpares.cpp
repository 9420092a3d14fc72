// Taking back the buffers of released texts.
#include "storage/columns/TextSpares.h"

#include <cstddef>
#include <new>

namespace db {

TextSpares::~TextSpares() { free(); }

void TextSpares::keep(std::string& text) noexcept {
    const size_t capacity = text.capacity();
    if (capacity <= inlineCapacity || capacity > maxKeptCapacity) {
        return;
    }
    const size_t index = capacityIndex(capacity);
    // capacityIndex also maps in-between capacities, so the exact match matters: 40 gives index 1,
    // whose capacity is 63, and append would have to grow such a spare. roomFor comes last because
    // it may claim a chunk.
    if (capacity != capacityAt(index) || !roomFor(bufferBytes(index))) {
        return;
    }
    Spares& spares = _spares[index];
    if (spares.refilled < spares.next) {
        spares.buffers[spares.refilled++] = std::move(text);
        _heldBytes += bufferBytes(index);
        return;
    }
    try {
        // A failed growth throws before `text` is moved from, and the bytes are counted only once
        // the spare is in.
        spares.buffers.push_back(std::move(text));
        _heldBytes += bufferBytes(index);
    } catch (const std::bad_alloc&) {
        // The text keeps its buffer, which is freed with it.
    }
}

bool TextSpares::roomFor(size_t bytes) noexcept {
    if (_budget == nullptr || _heldBytes + bytes <= _claimedBytes) {
        return true;
    }
    // One chunk is enough for any single spare, which costs at most 256 bytes plus a string
    // object.
    if (!_budget->claim(claimChunkBytes)) {
        return false;
    }
    _claimedBytes += claimChunkBytes;
    return true;
}

void TextSpares::unclaimUnheld() noexcept {
    if (_budget != nullptr && _claimedBytes > _heldBytes) {
        _budget->unclaim(_claimedBytes - _heldBytes);
        _claimedBytes = _heldBytes;
    }
}

void TextSpares::free() noexcept {
    for (Spares& spares : _spares) {
        // Swapping with a temporary frees the list's own storage too, which clear() would keep.
        std::vector<std::string>().swap(spares.buffers);
        spares.refilled = 0;
        spares.next = 0;
    }
    // Zeroed first, so that unclaimUnheld returns the whole claim.
    _heldBytes = 0;
    unclaimUnheld();
    _storage.free();
}

void TextSpares::giveBack(std::vector<std::string>& texts) noexcept {
    for (std::string& text : texts) {
        keep(text);
    }
    _storage.giveBack(texts);
    removeTakenPlaces();
    unclaimUnheld();
}

void TextSpares::removeTakenPlaces() noexcept {
    for (Spares& spares : _spares) {
        // With refilled 2, next 5 and 8 places, places 2 to 4 go and 5 spares remain, the refilled
        // ones in front.
        spares.buffers.erase(spares.buffers.begin() + static_cast<std::ptrdiff_t>(spares.refilled),
                             spares.buffers.begin() + static_cast<std::ptrdiff_t>(spares.next));
        spares.refilled = 0;
        spares.next = 0;
    }
}

size_t TextSpares::spareCount() const {
    size_t count = 0;
    for (const Spares& spares : _spares) {
        count += spares.refilled + spares.buffers.size() - spares.next;
    }
    return count;
}

}  // namespace db
