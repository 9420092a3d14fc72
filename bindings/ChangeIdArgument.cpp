// Conversion of Python objects to change ids.
#include "bindings/ChangeIdArgument.h"

namespace pybindings {

namespace {

// An int object within [0, 2**64) into *out.
bool loadUnsigned64(PyObject* integer, uint64_t* out) noexcept {
    const unsigned long long value = PyLong_AsUnsignedLongLong(integer);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        // OverflowError for a negative or too large value: a mismatch, not an error of the call.
        PyErr_Clear();
        return false;
    }
    *out = value;
    return true;
}

}  // namespace

bool loadChangeId(PyObject* src, bool convert, uint64_t* out) noexcept {
    if (PyLong_Check(src)) {
        return loadUnsigned64(src, out);
    }
    if (!convert || PyFloat_Check(src)) {
        return false;
    }
    PyObject* asInt = PyNumber_Long(src);
    if (asInt == nullptr) {
        PyErr_Clear();
        return false;
    }
    const bool loaded = loadUnsigned64(asInt, out);
    Py_DECREF(asInt);
    return loaded;
}

}  // namespace pybindings
