// db::arrow::ExportedArray: one ArrowArray node under construction, owning the storage its buffers
// point into until the consumer releases it.
#pragma once

#include "storage/arrow/ArrowCDataInterface.h"
#include "storage/columns/StorageRecycler.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace db::arrow {

// Collects the buffers, children and dictionary of one array, then hands itself to an ArrowArray
// struct with exportTo. Buffers point into storage the node keeps (vectors moved in, so that
// values are handed over without a copy); the struct's release callback frees the node, its
// storage and its children exactly once. Children that a consumer moves out (clearing their
// release) are left to it. A node that is never exported frees everything when destroyed.
class ExportedArray {
public:
    ExportedArray();
    ~ExportedArray();
    ExportedArray(const ExportedArray&) = delete;
    ExportedArray& operator=(const ExportedArray&) = delete;

    // Takes `storage` and returns the address of its first element, which stays valid until the
    // release. Empty storage gives a valid zero-filled address instead of null, which consumers do
    // not accept for buffers other than the validity bitmap. With a recycler, storage of a type it
    // keeps goes there at the release instead of being freed, so that later results write into
    // pages already in place.
    template <class E>
    const void* keep(std::vector<E>&& storage, const std::shared_ptr<StorageRecycler>& recycler = nullptr) {
        std::shared_ptr<std::vector<E>> owned;
        if constexpr (StorageRecycler::recycles<E>) {
            if (recycler) {
                owned.reset(new std::vector<E>(std::move(storage)), [recycler](std::vector<E>* values) {
                    recycler->giveBack(std::move(*values));
                    delete values;
                });
            }
        }
        if (!owned) {
            owned = std::make_shared<std::vector<E>>(std::move(storage));
        }
        const void* data = owned->empty() ? emptyBuffer() : owned->data();
        _storage.push_back(std::move(owned));
        return data;
    }
    // Appends a buffer pointer (null for a validity bitmap that the array does not need).
    void addBuffer(const void* data) { _buffers.push_back(data); }
    // Takes storage and appends it as the next buffer.
    template <class E>
    void addBuffer(std::vector<E>&& storage) {
        addBuffer(keep(std::move(storage)));
    }
    // A new child struct, to be filled by the caller (with exportTo of another node) before this
    // node is exported; until then it holds no release.
    ArrowArray* addChild();

    // Hands `node` over to `out`, which owns it from then on.
    static void exportTo(std::unique_ptr<ExportedArray> node, ArrowArray* out, int64_t length, int64_t nullCount);

    // 64 zero bytes, aligned for any element type.
    static const void* emptyBuffer();

private:
    std::vector<const void*> _buffers;
    std::vector<std::unique_ptr<ArrowArray>> _children;
    std::vector<ArrowArray*> _childPointers;
    std::vector<std::shared_ptr<void>> _storage;
};

}  // namespace db::arrow
