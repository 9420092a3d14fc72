// db::arrow::PackedTexts: the text rows of one batch column in Arrow's utf8 layout, written by the
// decoder without a string object per row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace db::arrow {

// Row i is bytes[offsets[i], offsets[i + 1]); a null row is empty, with its bit in `validity`
// clear. `offsets` is empty until the first row of the batch arrives (no rows), else holds one
// more entry than there are rows. `validity` holds a nullable column's presence bits, LSB first in
// 64-bit words, one per row; it is empty for a column that cannot be null.
struct PackedTexts {
    std::vector<int32_t> offsets;
    std::vector<char> bytes;
    std::vector<uint64_t> validity;

    size_t rowCount() const { return offsets.empty() ? 0 : offsets.size() - 1; }
    // Empties the rows and keeps the storage for the next batch.
    void clear() {
        offsets.clear();
        bytes.clear();
        validity.clear();
    }
};

}  // namespace db::arrow
