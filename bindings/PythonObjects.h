// New Python objects whose creation failures are raised as the Python error that caused them.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

namespace pybindings {

namespace nb = nanobind;

// nanobind's own constructors of these either hide the Python error behind a generic C++ one
// (str) or do not check for failure (list, dict); these throw nb::python_error with the error
// that Python set: UnicodeDecodeError for text that is not UTF-8, MemoryError, ...
nb::str utf8Str(std::string_view text);
nb::list newList();
nb::dict newDict();

}  // namespace pybindings
