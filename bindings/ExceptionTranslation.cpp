// Translation of C++ exceptions into Python RuntimeError.
#include "bindings/ExceptionTranslation.h"

#include <nanobind/nanobind.h>

#include <exception>

namespace pybindings {

namespace {

namespace nb = nanobind;

void raiseAsRuntimeError(const std::exception_ptr& failure, void*) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        // Also std::bad_alloc: callers handle every native failure as RuntimeError, and a
        // MemoryError would claim the Python heap is exhausted.
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
}

}  // namespace

void registerExceptionTranslator() { nb::register_exception_translator(raiseAsRuntimeError); }

}  // namespace pybindings
