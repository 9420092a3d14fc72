// The module's error classes: one Python exception class per kind of native failure.
#pragma once

#include <nanobind/nanobind.h>

namespace pybindings {

// Adds to the module a class per row of the table of error kinds (errors/ErrorKinds.h), in the
// table's order: KorvelError (a RuntimeError) and its subclasses, each named, based and
// documented as its row says; the tuple ERROR_KINDS of (Python name, base's Python name or None
// for the root, exit code, exit code's meaning or "") per row; the tuple QUERY_STATUS_NAMES
// (status names indexed by code). Registers a translator, tried before nanobind's own, that
// raises every native exception as its class:
// - a KorvelException as the class of its kind, with the whole message decoded as UTF-8 (invalid
//   bytes replaced, NUL bytes kept); a QueryException's error also carries `status` (the name),
//   `code` and `server_message`;
// - any other std::exception (std::bad_alloc, std::out_of_range, ...) as RuntimeError with what().
// Python errors raised inside a method (nanobind::python_error) and nanobind's argument errors
// never reach it: nanobind restores them as they are.
void addErrorClasses(nanobind::module_& module);

}  // namespace pybindings
