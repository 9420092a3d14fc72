// db::arrow::ArrowField: the Arrow type of one column as a plain value, and its export as an
// ArrowSchema.
#pragma once

#include "storage/arrow/ArrowCDataInterface.h"

#include <string>
#include <vector>

namespace db::arrow {

// One field of an Arrow schema: its format string (the C Data Interface's type code, such as "l"
// for int64 or "+l" for a list), its name, whether it may hold nulls, and its child fields.
struct ArrowField {
    std::string format;
    std::string name;
    bool nullable = true;
    std::vector<ArrowField> children;

    bool operator==(const ArrowField&) const = default;
};

// Writes `field` into `out` as a released-once ArrowSchema tree: every node owns copies of its
// texts and its children, and its release callback frees them (children a consumer has moved out,
// by clearing their release, are left alone). `field` is not referenced afterwards.
void exportSchema(const ArrowField& field, ArrowSchema* out);

}  // namespace db::arrow
