// The module's error classes: one Python exception class per kind of native failure.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <string>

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

// The text of a failure as it leaves through an interface that carries text alone (the Arrow C
// stream's get_last_error): "<class name>: <message>", the name of the Python class it is raised as
// (a Python error keeps its own), and for a rejected query " (status <name>, code <number>)" after
// it. Valid UTF-8 (invalid bytes replaced as in the error's own text), with every NUL byte written
// as "\x00" so that no C reader cuts it short. Needs the interpreter lock.
std::string failureText(const std::exception_ptr& failure);

}  // namespace pybindings
