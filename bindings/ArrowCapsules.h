// Arrow C structs wrapped as PyCapsules, as the Arrow PyCapsule interface names them.
#pragma once

#include "storage/arrow/ArrowCDataInterface.h"

#include <nanobind/nanobind.h>

#include <memory>

namespace pybindings {

namespace nb = nanobind;

// Each capsule owns its heap struct. Its destructor calls the struct's release unless a consumer
// has taken the contents (which clears release), then frees the struct.
nb::capsule schemaCapsule(std::unique_ptr<ArrowSchema> schema);  // "arrow_schema"
nb::capsule arrayCapsule(std::unique_ptr<ArrowArray> array);     // "arrow_array"
nb::capsule streamCapsule(std::unique_ptr<ArrowArrayStream> stream);  // "arrow_array_stream"

}  // namespace pybindings
