// The wire column table as the Python attribute _korvelproto.WIRE_COLUMNS.
#pragma once

#include <nanobind/nanobind.h>

namespace pybindings {

namespace nb = nanobind;

// One tuple per accepted (wire type, kind) pair, in the order of net::proto::AcceptedWireColumns:
// (type code, type name, kind code, kind name, "dtypes" name), the last None for a pair whose
// columns `query` refuses. The Python package keeps its own copy of the table, which a test
// compares with this one.
nb::tuple wireColumnsTuple();

}  // namespace pybindings
