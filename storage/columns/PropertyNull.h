// The null marker: a constant column of it stands for a column whose every row is null.
#pragma once

namespace db {

struct PropertyNull {
    bool operator==(const PropertyNull&) const = default;
};

static_assert(sizeof(PropertyNull) == 1);

}  // namespace db
