// db::TextSpares: the heap buffers of released texts, kept for the texts of later results.
#pragma once

#include "storage/columns/ReleasedStorage.h"

#include <array>
#include <bit>
#include <cstddef>
#include <string>
#include <vector>

namespace db {

// A text too long for the string object itself lives in a buffer of the C allocator: one
// allocation when it is decoded and one free when its result is released, for every such row of a
// result of a million short texts, in a heap whose free lists the next large allocation sorts
// again. Released text columns give their strings' buffers back here instead, and the next texts
// are copied into them. The storage of the largest released column is kept as well.
//
// Buffers come in four capacities (31, 63, 127 and 255 bytes); a text goes into a buffer of the
// smallest capacity that holds it, a spare when there is one, else a new one of that capacity, so
// that a spare never has to grow (a grown buffer would move to wherever the allocator finds room,
// and the conversion, which reads the texts one row after the other, would read buffers all over
// the heap). Spares of a capacity are taken in the order they were given back, so the buffers of
// each capacity stay in the address order in which the allocator first placed them (ascending or
// descending along the rows). Longer texts get buffers of their own size and are freed as before.
//
// Spares are only made by giving back, so the buffers held never outnumber the texts of the most
// texts alive at once (the largest result, or its batch and result columns together), and a
// client that is idle holds at most that, and with a recycler only what the recycler's cap lets
// it claim: bytes are claimed a chunk at a time (a claim takes the recycler's lock, too much for
// every text) and what is not held any more goes back when texts are given back. Not thread-safe:
// one per client, used under its query.
class TextSpares {
public:
    // Texts up to this length live in the string object itself.
    static constexpr size_t inlineCapacity = 15;
    static constexpr size_t capacityCount = 4;
    static constexpr size_t capacityAt(size_t index) { return (size_t{32} << index) - 1; }
    static constexpr size_t maxKeptCapacity = (size_t{32} << (capacityCount - 1)) - 1;

    // Bytes claimed from the recycler at a time.
    static constexpr size_t claimChunkBytes = size_t{1} << 20;

    // `budget` (may be null: no cap) counts the bytes kept against its cap.
    explicit TextSpares(StorageRecycler* budget = nullptr) : _budget(budget), _storage(budget) {}
    ~TextSpares();
    TextSpares(const TextSpares&) = delete;
    TextSpares& operator=(const TextSpares&) = delete;

    // Appends the text of `length` bytes at `src` to `texts`.
    void append(std::vector<std::string>& texts, const char* src, size_t length) {
        if (length <= inlineCapacity || length > maxKeptCapacity) {
            texts.emplace_back(src, length);
            return;
        }
        const size_t index = capacityIndex(length);
        Spares& spares = _spares[index];
        if (spares.next < spares.buffers.size()) {
            texts.emplace_back(std::move(spares.buffers[spares.next++])).assign(src, length);
            _heldBytes -= bufferBytes(index);
            return;
        }
        std::string& text = texts.emplace_back();
        text.reserve(capacityAt(index));
        text.assign(src, length);
    }

    // Takes the buffer of `text` as a spare when it has one of the four capacities, which leaves
    // `text` empty; other texts keep theirs. Never throws: without room for the spare, `text` keeps
    // its buffer.
    void keep(std::string& text) noexcept;
    // Keeps the buffers of the strings in `texts` as keep() does and empties `texts`; its storage
    // is kept too when larger than the one kept already (which `texts` then holds). Never throws.
    void giveBack(std::vector<std::string>& texts) noexcept;
    // Gives the empty `texts` the storage kept when that is larger than its own.
    void takeStorage(std::vector<std::string>& texts) noexcept { _storage.take(texts); }
    // Frees every spare buffer and the storage kept, and gives back their claim.
    void free() noexcept;

    size_t spareCount() const;
    // The bytes of the spare buffers.
    size_t heldBytes() const { return _heldBytes; }

private:
    // buffers[0, refilled) are spares given back into the places of taken ones, [refilled, next)
    // are taken (empty strings), [next, end) are spares. Filling the taken places first spares a
    // pass that removes them; giveBack removes those left, so that the next texts take the
    // spares front to back.
    struct Spares {
        std::vector<std::string> buffers;
        size_t refilled = 0;
        size_t next = 0;
    };

    void removeTakenPlaces() noexcept;
    // Whether the cap lets `bytes` more be held; claims another chunk when needed.
    bool roomFor(size_t bytes) noexcept;
    // Gives back the claim beyond the bytes held.
    void unclaimUnheld() noexcept;

    // What a spare of capacity index `index` costs: its heap buffer (the terminating NUL included)
    // and its string object in the list of spares.
    static constexpr size_t bufferBytes(size_t index) { return capacityAt(index) + 1 + sizeof(std::string); }

    // The smallest capacity that holds a text of inlineCapacity < length <= maxKeptCapacity bytes.
    static size_t capacityIndex(size_t length) {
        return static_cast<size_t>(std::bit_width(length) - std::bit_width(capacityAt(0)));
    }

    StorageRecycler* _budget;
    std::array<Spares, capacityCount> _spares;
    size_t _heldBytes = 0;
    size_t _claimedBytes = 0;
    ReleasedStorage<std::string> _storage;
};

}  // namespace db
