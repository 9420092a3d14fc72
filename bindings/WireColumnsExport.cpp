// The wire column table as Python tuples.
#include "bindings/WireColumnsExport.h"

#include "bindings/ArrowCapsules.h"
#include "bindings/PythonObjects.h"
#include "errors/KorvelException.h"
#include "net/korvel_proto_common/ArrowColumnExport.h"
#include "net/korvel_proto_common/WireColumnTable.h"

#include <fmt/format.h>

#include <memory>

namespace pybindings {

namespace {

// The None check comes first, so a refused pair's dtypeName is never read.
nb::object dtypeOf(const net::proto::WireColumnInfo& row) {
    if (!row.takenByQuery) {
        return nb::none();
    }
    return utf8Str(row.dtypeName);
}

}  // namespace

nb::tuple wireColumnsTuple() {
    // Rows gather in a list because a Python tuple cannot grow; the final conversion fixes their
    // order.
    nb::list rows = newList();
    for (const net::proto::WireColumnInfo& row : net::proto::wireColumns) {
        rows.append(nb::make_tuple(row.type, utf8Str(row.typeName), row.kind, utf8Str(row.kindName), dtypeOf(row)));
    }
    return nb::tuple(rows);
}

nb::capsule arrowSchemaCapsule(const std::vector<WireColumnOfResult>& columns) {
    // "+s" is Arrow's format string for a struct; without columns it simply has no children.
    db::arrow::ArrowField result{"+s", "", false, {}};
    for (const auto& [name, type, kind] : columns) {
        const net::proto::WireColumnLookup found = net::proto::lookupWireColumn(type, kind);
        // found.kindCode is used only after this check, and a refused pair throws before any
        // ArrowSchema is allocated.
        if (found.refusal != net::proto::WireColumnRefusal::NONE) {
            throw KorvelException(
                fmt::format("Column \"{}\": no result column has wire type {} and kind {}", name, type, kind));
        }
        // Child i describes columns[i], and duplicate names stay separate children.
        result.children.push_back(net::proto::columnField(found.kindCode, name));
    }
    // The unique_ptr owns the struct while exportSchema fills it through a raw pointer, then hands
    // it to schemaCapsule.
    auto schema = std::make_unique<ArrowSchema>();
    db::arrow::exportSchema(result, schema.get());
    return schemaCapsule(std::move(schema));
}

}  // namespace pybindings
