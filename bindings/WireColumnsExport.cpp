// The wire column table as Python tuples.
#include "bindings/WireColumnsExport.h"

#include "bindings/PythonObjects.h"
#include "net/korvel_proto_common/WireColumnTable.h"

namespace pybindings {

namespace {

nb::object dtypeOf(const net::proto::WireColumnInfo& row) {
    if (!row.takenByQuery) {
        return nb::none();
    }
    return utf8Str(row.dtypeName);
}

}  // namespace

nb::tuple wireColumnsTuple() {
    nb::list rows = newList();
    for (const net::proto::WireColumnInfo& row : net::proto::wireColumns) {
        // A name that cannot be made into a str throws out of the loop, and `rows` frees the
        // tuples gathered so far.
        rows.append(nb::make_tuple(row.type, utf8Str(row.typeName), row.kind, utf8Str(row.kindName), dtypeOf(row)));
    }
    // Copied into a tuple so that Python callers cannot change the table.
    return nb::tuple(rows);
}

}  // namespace pybindings
