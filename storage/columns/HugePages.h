// Large vector storage backed by transparent huge pages.
//
// A first write to a fresh 4 KiB page costs a page fault (about 10 microseconds on the machines
// this client runs on, so large results spent most of their time in the kernel); storage advised
// for transparent huge pages (MADV_HUGEPAGE, honoured when the system's setting is "madvise" or
// "always") takes one fault per 2 MiB instead. The advice has to be given before the pages are
// first written, so it is given to freshly reserved, untouched capacity.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <type_traits>
#include <vector>

namespace db {

// Size of a transparent huge page; storage smaller than this is never advised.
constexpr size_t hugePageBytes = size_t{2} << 20;

// Advises the 2 MiB-aligned pages inside [data, data + bytes) for transparent huge pages. Advice
// the system refuses (no huge page support) changes nothing: it is only a hint.
void adviseHugePages(void* data, size_t bytes);

// Gives back to the system the pages of `base` that lie wholly inside its first `to` bytes and
// not wholly inside its first `from` bytes; they read as zeros afterwards. For storage whose values
// were copied elsewhere and that is about to be freed.
void discardPages(void* base, size_t from, size_t to);

// Makes the capacity of `values` at least `capacity`. Storage of a huge page or more is reserved
// fresh, advised for huge pages and only then receives the existing values, so that none of its
// pages is touched before the advice. Values that are plain bytes are copied a huge page at a time,
// each piece's old pages given back at once, so that growing a large vector does not hold it twice
// in memory. Like reserve, it changes nothing when an allocation fails.
template <class T>
void reserveAdvised(std::vector<T>& values, size_t capacity) {
    if (capacity <= values.capacity()) {
        return;
    }
    if (capacity * sizeof(T) < hugePageBytes) {
        values.reserve(capacity);
        return;
    }
    std::vector<T> grown;
    grown.reserve(capacity);
    adviseHugePages(grown.data(), capacity * sizeof(T));
    if constexpr (std::is_trivially_copyable_v<T>) {
        constexpr size_t piece = hugePageBytes / sizeof(T);
        for (size_t done = 0; done < values.size();) {
            const size_t end = std::min(values.size(), done + piece);
            grown.insert(grown.end(), values.begin() + done, values.begin() + end);
            discardPages(values.data(), done * sizeof(T), end * sizeof(T));
            done = end;
        }
    } else {
        grown.insert(grown.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
    }
    values.swap(grown);
}

}  // namespace db
