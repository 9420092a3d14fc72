// db::arrow::PackedColumn: the rows of one batch column in Arrow's buffers, written by the decoder
// without a value object per row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace db::arrow {

// Texts and embeddings: row i is items [offsets[i], offsets[i + 1]) of `values` (bytes of texts,
// floats of embeddings); `offsets` is empty until the batch's first row arrives, else holds one
// more entry than there are rows. Nullable fixed-width values: `values` holds one slot per row, as
// received (the slot of a null row is arbitrary), and `offsets` stays empty. `validity` holds a
// nullable column's presence bits as received, LSB first in 64-bit words; it is empty for a column
// that cannot be null. A null row of texts or embeddings is empty.
struct PackedColumn {
    std::vector<int32_t> offsets;
    std::vector<char> values;
    std::vector<uint64_t> validity;

    // Rows of texts or embeddings (fixed-width values count by their width).
    size_t listRowCount() const { return offsets.empty() ? 0 : offsets.size() - 1; }
    // Empties the rows and keeps the storage for the next batch.
    void clear() {
        offsets.clear();
        values.clear();
        validity.clear();
    }
};

}  // namespace db::arrow
