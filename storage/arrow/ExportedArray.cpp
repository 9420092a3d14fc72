// Ownership and release of exported ArrowArray nodes.
#include "storage/arrow/ExportedArray.h"

#include "storage/arrow/ArrowExportCounters.h"

namespace db::arrow {

namespace {

void releaseArray(ArrowArray* array) {
    // Runs the node's destructor, which releases the remaining children and drops the kept
    // storage. Clearing release afterwards marks the struct as released.
    delete static_cast<ExportedArray*>(array->private_data);
    array->release = nullptr;
}

alignas(64) constexpr uint8_t zeros[64] = {};
// Consumers read `buffers` even of an array without buffers (the null type).
const void* noBuffers[1] = {nullptr};

}  // namespace

ExportedArray::ExportedArray() { detail::countArrayNode(1); }

ExportedArray::~ExportedArray() {
    for (ArrowArray* child : _childPointers) {
        // Null means that the child was moved out, already released or never filled, so there is
        // nothing to call. The child structs themselves are freed after this body, with _children.
        if (child->release != nullptr) {
            child->release(child);
        }
    }
    detail::countArrayNode(-1);
}

ArrowArray* ExportedArray::addChild() {
    // Each struct has its own allocation, so the returned pointer stays valid when a later call
    // grows the vector.
    _children.push_back(std::make_unique<ArrowArray>());
    ArrowArray* child = _children.back().get();
    *child = ArrowArray{};
    _childPointers.push_back(child);
    return child;
}

void ExportedArray::exportTo(std::unique_ptr<ExportedArray> node, ArrowArray* out, int64_t length,
                             int64_t nullCount) {
    *out = ArrowArray{};
    out->length = length;
    out->null_count = nullCount;
    out->offset = 0;
    out->n_buffers = static_cast<int64_t>(node->_buffers.size());
    out->n_children = static_cast<int64_t>(node->_childPointers.size());
    out->buffers = node->_buffers.empty() ? noBuffers : node->_buffers.data();
    out->children = node->_childPointers.empty() ? nullptr : node->_childPointers.data();
    out->dictionary = nullptr;
    out->release = releaseArray;
    // Comes last because the lines above read through `node`. From here on, only the release
    // callback frees it.
    out->private_data = node.release();
}

const void* ExportedArray::emptyBuffer() { return zeros; }

}  // namespace db::arrow
