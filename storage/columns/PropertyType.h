// A 4-byte property type record; only its leading 16-bit type id is interpreted here.
#pragma once

#include <cstdint>

namespace db {

struct PropertyType {
    uint16_t typeId = 0;
    // Copied with the record, never interpreted by this client.
    uint16_t reserved = 0;

    bool operator==(const PropertyType&) const = default;
};

static_assert(sizeof(PropertyType) == 4);

}  // namespace db
