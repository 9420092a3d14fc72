// Numpy arrays that take over a std::vector's storage instead of copying it.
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

// The same for a C-contiguous array of `rows` rows of `columns` values; values.size() must be
// rows * columns.
template <class T>
nb::object numpyMatrix(std::vector<T>&& values, size_t rows, size_t columns) {
    auto holder = std::make_unique<std::vector<T>>(std::move(values));
    nb::capsule owner(holder.get(), [](void* vector) noexcept { delete static_cast<std::vector<T>*>(vector); });
    std::vector<T>* vector = holder.release();
    return nb::ndarray<nb::numpy, T, nb::ndim<2>, nb::c_contig>(vector->data(), {rows, columns}, owner).cast();
}

// A new reference to row `row` of a two-dimensional numpy array: a one-dimensional view that keeps
// the array alive. A failure raises the Python error.
inline PyObject* rowOf(const nb::object& matrix, size_t row) {
    PyObject* view = PySequence_GetItem(matrix.ptr(), static_cast<Py_ssize_t>(row));
    if (view == nullptr) {
        throw nb::python_error();
    }
    return view;
}

}  // namespace pybindings
