// New Python objects whose creation failures are raised as the Python error that caused them.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <string_view>

namespace pybindings {

namespace nb = nanobind;

// nanobind's own constructors of these either hide the Python error behind a generic C++ one
// (str) or do not check for failure (list, dict); these throw nb::python_error with the error
// that Python set: UnicodeDecodeError for text that is not UTF-8, MemoryError, ...
// Text that is all ASCII is copied straight into a new compact str; other text is decoded.
nb::str utf8Str(std::string_view text);
nb::list newList();
// A list of `size` empty slots, each to be filled once with setListItem before the list is used.
nb::list newList(size_t size);
nb::dict newDict();
nb::object newInt(long value);
nb::object newInt(unsigned long value);
nb::object newFloat(double value);

// Puts `item` into the empty slot `index` of a list made by newList(size), taking the reference.
inline void setListItem(nb::list& list, size_t index, nb::object item) {
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(index), item.release().ptr());
}

}  // namespace pybindings
