// New Python objects whose creation failures are raised as the Python error that caused them.
#include "bindings/PythonObjects.h"

namespace pybindings {

namespace {

// Passes a new reference through for nb::steal to own. On null the Python error must still be
// pending, because nb::python_error fetches it; so no other Python call may come between the
// failed one and this check.
PyObject* raiseIfNull(PyObject* created) {
    if (created == nullptr) {
        throw nb::python_error();
    }
    return created;
}

}  // namespace

nb::str utf8Str(std::string_view text) { return nb::steal<nb::str>(raiseIfNull(newTextObject(text))); }

nb::list newList() { return nb::steal<nb::list>(raiseIfNull(PyList_New(0))); }

nb::list newList(size_t size) {
    // A size above PY_SSIZE_T_MAX turns negative in the cast, which PyList_New refuses with an
    // error, raised here.
    return nb::steal<nb::list>(raiseIfNull(PyList_New(static_cast<Py_ssize_t>(size))));
}

nb::object newInt(long value) { return nb::steal(raiseIfNull(PyLong_FromLong(value))); }

nb::object newInt(unsigned long value) { return nb::steal(raiseIfNull(PyLong_FromUnsignedLong(value))); }

nb::object newFloat(double value) { return nb::steal(raiseIfNull(PyFloat_FromDouble(value))); }

nb::dict newDict() { return nb::steal<nb::dict>(raiseIfNull(PyDict_New())); }

}  // namespace pybindings
