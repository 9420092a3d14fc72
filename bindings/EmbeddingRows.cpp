// Row arrays over the float blocks of a result.
#include "bindings/EmbeddingRows.h"

#include "bindings/NumpyArray.h"
#include "bindings/PythonObjects.h"
#include "storage/columns/StorageRecycler.h"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>

namespace pybindings {

struct EmbeddingRows::Blocks {
    std::vector<std::vector<float>> storage;
    std::shared_ptr<db::StorageRecycler> recycler;
};

namespace {

nb::object copiedRow(std::span<const float> row) {
    return numpyArray(std::vector<float>(row.begin(), row.end()));
}

// Rows from `first` on that have `width` floats and each start where the one before ends.
size_t adjacentRows(const std::vector<std::span<const float>>& spans, size_t first, size_t width) {
    size_t end = first + 1;
    while (end < spans.size() && spans[end].size() == width && spans[end].data() == spans[end - 1].data() + width) {
        ++end;
    }
    return end - first;
}

// An empty float32 array that cannot be written: the one object every empty row of a column is.
nb::object sharedEmptyRow() {
    nb::object empty = copiedRow({});
    empty.attr("flags").attr("writeable") = false;
    return empty;
}

}  // namespace

EmbeddingRows::EmbeddingRows(std::vector<std::vector<float>> blocks, std::shared_ptr<db::StorageRecycler> recycler) {
    if (blocks.empty()) {
        return;
    }
    // Sorted by address, so that holds() can search them.
    std::sort(blocks.begin(), blocks.end(), [](const std::vector<float>& a, const std::vector<float>& b) {
        return std::less<const float*>()(a.data(), b.data());
    });
    auto owned = std::make_unique<Blocks>(Blocks{std::move(blocks), std::move(recycler)});
    _owner = nb::capsule(owned.get(), &releaseBlocks);
    _blocks = owned.release();
}

void EmbeddingRows::releaseBlocks(void* owned) noexcept {
    auto* blocks = static_cast<Blocks*>(owned);
    if (blocks->recycler) {
        for (std::vector<float>& block : blocks->storage) {
            blocks->recycler->giveBack(std::move(block));
        }
    }
    delete blocks;
}

nb::list EmbeddingRows::rows(const std::vector<std::span<const float>>& spans) const {
    nb::list list = newList(spans.size());
    nb::object emptyRow;
    for (size_t row = 0; row < spans.size();) {
        const size_t width = spans[row].size();
        if (width == 0) {
            if (!emptyRow.is_valid()) {
                emptyRow = sharedEmptyRow();
            }
            setListItem(list, row++, emptyRow);
            continue;
        }
        const size_t count = adjacentRows(spans, row, width);
        if (!holds(spans[row].data(), count * width)) {
            setListItem(list, row, copiedRow(spans[row]));
            ++row;
            continue;
        }
        const size_t shape[2] = {count, width};
        // The blocks belong to the result now: its arrays may write to them.
        auto* floats = const_cast<float*>(spans[row].data());
        const nb::object matrix = nb::ndarray<nb::numpy, float, nb::ndim<2>, nb::c_contig>(floats, 2, shape, _owner).cast();
        for (size_t i = 0; i < count; ++i) {
            setListItem(list, row + i, nb::steal(rowOf(matrix, i)));
        }
        row += count;
    }
    return list;
}

bool EmbeddingRows::holds(const float* first, size_t count) const {
    if (_blocks == nullptr) {
        return false;
    }
    const std::vector<std::vector<float>>& blocks = _blocks->storage;
    // The last block starting at or before `first`.
    auto after = std::upper_bound(blocks.begin(), blocks.end(), first, [](const float* p, const std::vector<float>& b) {
        return std::less<const float*>()(p, b.data());
    });
    if (after == blocks.begin()) {
        return false;
    }
    const std::vector<float>& block = *std::prev(after);
    // Addresses as integers: `first` may lie past the block, in memory of its own.
    const size_t offset = reinterpret_cast<uintptr_t>(first) - reinterpret_cast<uintptr_t>(block.data());
    const size_t blockBytes = block.size() * sizeof(float);
    return offset <= blockBytes && count * sizeof(float) <= blockBytes - offset;
}

}  // namespace pybindings
