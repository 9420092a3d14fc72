// The wire column table as the Python attribute _korvelproto.WIRE_COLUMNS.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace pybindings {

namespace nb = nanobind;

// One tuple per accepted (wire type, kind) pair, in the order of net::proto::AcceptedWireColumns:
// (type code, type name, kind code, kind name, "dtypes" name), the last None for a pair whose
// columns `query` refuses. The Python package keeps its own copy of the table, which a test
// compares with this one.
nb::tuple wireColumnsTuple();

// One result column as the package describes it: its name, wire type code and kind code.
using WireColumnOfResult = std::tuple<std::string, uint32_t, uint8_t>;

// An "arrow_schema" capsule of the schema of a result with `columns`: the struct of their Arrow
// fields exactly as a stream of that result has it (net::proto::columnField). A (type, kind) pair
// that no result column has throws KorvelException naming the column.
nb::capsule arrowSchemaCapsule(const std::vector<WireColumnOfResult>& columns);

}  // namespace pybindings
