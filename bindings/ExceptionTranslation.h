// The one exception translator of the module: native failures reach Python as RuntimeError.
#pragma once

namespace pybindings {

// Registers a translator, tried before nanobind's own, that raises every exception derived from
// std::exception (KorvelException, FatalException, std::bad_alloc, std::out_of_range, ...) as
// RuntimeError carrying what() unchanged. Python errors raised inside a method
// (nanobind::python_error) and nanobind's argument errors never reach it: nanobind restores them
// as they are.
void registerExceptionTranslator();

}  // namespace pybindings
