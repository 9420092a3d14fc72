// PyCapsules of the Arrow C structs.
#include "bindings/ArrowCapsules.h"

namespace pybindings {

namespace {

template <class S>
void releaseUnlessTaken(void* pointer) noexcept {
    auto* owned = static_cast<S*>(pointer);
    if (owned->release != nullptr) {
        owned->release(owned);
    }
    // The struct's release frees only what the struct refers to, so the heap struct itself is
    // deleted in either case.
    delete owned;
}

// The capsule keeps the name pointer without copying it, so pass a string literal or other text
// that outlives the capsule.
template <class S>
nb::capsule capsuleOf(std::unique_ptr<S> owned, const char* name) {
    nb::capsule capsule(owned.get(), name, releaseUnlessTaken<S>);
    // Ownership is given up only once the capsule exists: earlier, a throw would leak the struct;
    // never, it would be deleted twice.
    owned.release();
    return capsule;
}

}  // namespace

nb::capsule schemaCapsule(std::unique_ptr<ArrowSchema> schema) { return capsuleOf(std::move(schema), "arrow_schema"); }

nb::capsule arrayCapsule(std::unique_ptr<ArrowArray> array) { return capsuleOf(std::move(array), "arrow_array"); }

nb::capsule streamCapsule(std::unique_ptr<ArrowArrayStream> stream) {
    return capsuleOf(std::move(stream), "arrow_array_stream");
}

}  // namespace pybindings
