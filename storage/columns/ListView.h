// Views of list values: element records live in the list byte buffer, element views in the view
// buffer (see ListByteBuffer.h and ListElementViewBuffer.h). Views own nothing.
#pragma once

#include <cstdint>

namespace db {

// The byte in front of each element record; it names the element's type and so its width.
enum class ListBufferTypeTag : uint8_t {
    Int64 = 0,
    UInt64 = 1,
    Double = 2,
    Bool = 3,
    StringView = 4,
    Embedding = 5,
    List = 6,
};

// Points at the tag byte of one element record; the value follows unaligned.
struct ListElementView {
    const uint8_t* record = nullptr;
};

// A run of adjacent element views and its length; zero elements is a valid list.
struct ListView {
    const ListElementView* elements = nullptr;
    uint64_t count = 0;
};

static_assert(sizeof(ListBufferTypeTag) == 1);
static_assert(sizeof(ListElementView) == 8);
static_assert(sizeof(ListView) == 16);

}  // namespace db
