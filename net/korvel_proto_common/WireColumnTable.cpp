// Lookups of the wire column table by the kind code of a column class.
#include "net/korvel_proto_common/WireColumnTable.h"

#include <fmt/format.h>

namespace net::proto {

const WireColumnInfo* findWireColumn(uint16_t kindCode) {
    for (const WireColumnInfo& row : wireColumns) {
        if (row.kindCode == kindCode) {
            return &row;
        }
    }
    return nullptr;
}

bool isTakenByQuery(uint16_t kindCode) {
    const WireColumnInfo* row = findWireColumn(kindCode);
    return row != nullptr && row->takenByQuery;
}

std::string columnKindName(uint16_t kindCode) {
    const WireColumnInfo* row = findWireColumn(kindCode);
    if (row == nullptr) {
        return fmt::format("{}", kindCode);
    }
    return fmt::format("{} {}", row->typeName, row->kindName);
}

}  // namespace net::proto
