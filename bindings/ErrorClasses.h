// The module's error classes: one Python exception class per family of native failure.
#pragma once

#include <nanobind/nanobind.h>

namespace pybindings {

// Adds to the module the classes KorvelError (a RuntimeError) and its subclasses
// KorvelConnectionError, ProtocolError, QueryError and InternalError, the tuple
// QUERY_STATUS_NAMES (status names indexed by code), and registers a translator, tried before
// nanobind's own, that raises every native exception as its class:
// - a KorvelException as the class of its family, with the whole message decoded as UTF-8 (invalid
//   bytes replaced, NUL bytes kept); a QueryRejectedException's error also carries `status` (the
//   name), `code` and `server_message`;
// - any other std::exception (std::bad_alloc, std::out_of_range, ...) as RuntimeError with what().
// Python errors raised inside a method (nanobind::python_error) and nanobind's argument errors
// never reach it: nanobind restores them as they are.
void addErrorClasses(nanobind::module_& module);

}  // namespace pybindings
