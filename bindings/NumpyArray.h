// Numpy arrays that take over a std::vector's storage instead of copying it.
#pragma once

#include "storage/columns/StorageRecycler.h"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace pybindings {

namespace nb = nanobind;

namespace detail {

// What an array's capsule owns: the values, and where their storage goes once the array (and
// every view of it) is released. A null recycler frees it.
template <class T>
struct ArrayStorage {
    std::vector<T> values;
    std::shared_ptr<db::StorageRecycler> recycler;
};

template <class T>
void releaseArrayStorage(void* owned) noexcept {
    auto* storage = static_cast<ArrayStorage<T>*>(owned);
    if constexpr (db::StorageRecycler::recycles<T>) {
        if (storage->recycler) {
            storage->recycler->giveBack(std::move(storage->values));
        }
    }
    delete storage;
}

template <class T, size_t Dims>
nb::object arrayOver(std::vector<T>&& values, std::shared_ptr<db::StorageRecycler> recycler,
                     const std::array<size_t, Dims>& shape) {
    auto holder = std::make_unique<ArrayStorage<T>>(ArrayStorage<T>{std::move(values), std::move(recycler)});
    nb::capsule owner(holder.get(), &releaseArrayStorage<T>);
    ArrayStorage<T>* storage = holder.release();
    return nb::ndarray<nb::numpy, T, nb::ndim<Dims>, nb::c_contig>(storage->values.data(), Dims, shape.data(), owner)
        .cast();
}

}  // namespace detail

// Moves `values` into a heap object owned by a capsule and returns a writable, C-contiguous numpy
// array over its storage. The array (and any view of it) keeps the capsule alive; once the last of
// them is released the storage goes to `recycler` (which may be null: then it is freed). No value
// is copied.
template <class T>
nb::object numpyArray(std::vector<T>&& values, std::shared_ptr<db::StorageRecycler> recycler = nullptr) {
    const size_t size = values.size();
    return detail::arrayOver<T, 1>(std::move(values), std::move(recycler), {size});
}

// The same for a C-contiguous array of `rows` rows of `columns` values; values.size() must be
// rows * columns.
template <class T>
nb::object numpyMatrix(std::vector<T>&& values, size_t rows, size_t columns,
                       std::shared_ptr<db::StorageRecycler> recycler = nullptr) {
    return detail::arrayOver<T, 2>(std::move(values), std::move(recycler), {rows, columns});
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
