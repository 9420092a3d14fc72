// New Python objects whose creation failures are raised as the Python error that caused them.
#include "bindings/PythonObjects.h"

namespace pybindings {

namespace {

PyObject* raiseIfNull(PyObject* created) {
    if (created == nullptr) {
        throw nb::python_error();
    }
    return created;
}

}  // namespace

nb::str utf8Str(std::string_view text) {
    return nb::steal<nb::str>(
        raiseIfNull(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr)));
}

nb::list newList() { return nb::steal<nb::list>(raiseIfNull(PyList_New(0))); }

nb::dict newDict() { return nb::steal<nb::dict>(raiseIfNull(PyDict_New())); }

}  // namespace pybindings
