// One-dimensional numpy arrays that take over a std::vector's storage instead of copying it.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <memory>
#include <utility>
#include <vector>

namespace pybindings {

namespace nb = nanobind;

// Moves `values` into a heap vector owned by a capsule and returns a writable, C-contiguous numpy
// array over that vector's storage. The array (and any view of it) keeps the capsule alive; the
// vector is deleted once, when the last of them is released. No value is copied.
template <class T>
nb::object numpyArray(std::vector<T>&& values) {
    auto holder = std::make_unique<std::vector<T>>(std::move(values));
    nb::capsule owner(holder.get(), [](void* vector) noexcept { delete static_cast<std::vector<T>*>(vector); });
    std::vector<T>* vector = holder.release();
    return nb::ndarray<nb::numpy, T, nb::ndim<1>, nb::c_contig>(vector->data(), {vector->size()}, owner).cast();
}

}  // namespace pybindings
