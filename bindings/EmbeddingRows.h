// Embedding columns as float32 numpy rows that view the float blocks of their result.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <span>
#include <vector>

namespace db {
class StorageRecycler;
}

namespace pybindings {

namespace nb = nanobind;

// Takes over the float blocks that a result's embedding spans point into. One capsule owns them
// from then on; every row array made here keeps it alive, and once the last is released (or no
// row was made) the blocks go to the recycler (null: freed). The floats are received once, into
// these blocks, and never copied again: each row's array is a view of its own floats, which no
// other row and nothing of the client shares (empty rows share one array, which has no floats).
class EmbeddingRows {
public:
    EmbeddingRows(std::vector<std::vector<float>> blocks, std::shared_ptr<db::StorageRecycler> recycler);

    // One float32 array per row. Rows of one width lying one after another in a block become the
    // rows of one two-dimensional array over them; every empty row is the same read-only empty
    // array (an array per row would cost a hundred times the bytes received for it), and a row
    // outside the blocks an array with a copy of its floats.
    nb::list rows(const std::vector<std::span<const float>>& spans) const;

private:
    struct Blocks;

    // The capsule's destructor: gives the blocks to the recycler, then deletes them.
    static void releaseBlocks(void* owned) noexcept;
    // Whether [first, first + count) lies within one block.
    bool holds(const float* first, size_t count) const;

    // The blocks, owned by _owner (a capsule), or null when there are none.
    const Blocks* _blocks = nullptr;
    nb::object _owner;
};

}  // namespace pybindings
