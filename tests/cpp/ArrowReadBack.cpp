// Reading exported Arrow arrays back as text, for the tests.
#include "tests/cpp/ArrowReadBack.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <string_view>

namespace db::arrow::test {

namespace {

// Tests one bit of the validity bitmap in buffer 0. A null bitmap pointer means that no row is
// null. The array's offset is added before the lookup, and bits count from the least significant:
// with offset 3 and i 6, bit 9 is bit 1 of byte 1.
bool isValid(const ArrowArray& array, int64_t i) {
    if (array.buffers[0] == nullptr) {
        return true;
    }
    const auto* bits = static_cast<const uint8_t*>(array.buffers[0]);
    const int64_t bit = array.offset + i;
    return (bits[bit / 8] >> (bit % 8) & 1) != 0;
}

// Copies the bytes out instead of casting the pointer, so the buffer needs no particular
// alignment. The index counts elements of T, not bytes.
template <class T>
T load(const void* buffer, int64_t index) {
    T value;
    std::memcpy(&value, static_cast<const char*>(buffer) + index * static_cast<int64_t>(sizeof(T)), sizeof(T));
    return value;
}

// Renders one row, calling itself for nested types. Here i does not include the array's own
// offset, which each call adds for itself.
std::string rowText(const ArrowSchema& schema, const ArrowArray& array, int64_t i) {
    const std::string_view format = schema.format;
    // Must come before isValid, because the null type has no buffers and buffers[0] could not be
    // read.
    if (format == "n") {
        return "null";
    }
    if (!isValid(array, i)) {
        return "null";
    }
    const int64_t row = array.offset + i;
    if (format == "l") {
        return std::to_string(load<int64_t>(array.buffers[1], row));
    }
    if (format == "L") {
        return std::to_string(load<uint64_t>(array.buffers[1], row));
    }
    if (format == "g") {
        return fmt::format("{}", load<double>(array.buffers[1], row));
    }
    if (format == "f") {
        return fmt::format("{}", load<float>(array.buffers[1], row));
    }
    if (format == "b") {
        const auto* bits = static_cast<const uint8_t*>(array.buffers[1]);
        return (bits[row / 8] >> (row % 8) & 1) != 0 ? "true" : "false";
    }
    if (format == "u") {
        // Row r lies between offsets r and r + 1, so equal offsets give an empty text.
        const auto begin = load<int32_t>(array.buffers[1], row);
        const auto end = load<int32_t>(array.buffers[1], row + 1);
        return "'" + std::string(static_cast<const char*>(array.buffers[2]) + begin, end - begin) + "'";
    }
    if (format == "+l") {
        const auto begin = load<int32_t>(array.buffers[1], row);
        const auto end = load<int32_t>(array.buffers[1], row + 1);
        std::string text = "[";
        // Offsets 2 and 5 select child rows 2, 3 and 4; the recursive call then adds the child's
        // own offset.
        for (int32_t k = begin; k < end; ++k) {
            text += (k == begin ? "" : ", ") + rowText(*schema.children[0], *array.children[0], k);
        }
        return text + "]";
    }
    if (format == "+s") {
        std::string text = "{";
        for (int64_t c = 0; c < schema.n_children; ++c) {
            // Passes row, not i: a struct's offset applies to its children on top of their own
            // offsets.
            text += (c == 0 ? "" : ", ") + rowText(*schema.children[c], *array.children[c], row);
        }
        return text + "}";
    }
    ADD_FAILURE() << "unexpected format " << format;
    return "?";
}

int64_t bufferCount(std::string_view format) {
    if (format == "n") {
        return 0;
    }
    if (format == "+s") {
        return 1;
    }
    return format == "u" ? 3 : 2;
}

void checkLayout(const ArrowSchema& schema, const ArrowArray& array) {
    EXPECT_NE(array.release, nullptr);
    EXPECT_EQ(array.n_buffers, bufferCount(schema.format)) << schema.format;
    EXPECT_EQ(array.n_children, schema.n_children) << schema.format;
    EXPECT_EQ(array.dictionary, nullptr);
    // Starts at 1 because the validity bitmap may be absent; the other buffers must be there.
    for (int64_t b = 1; b < array.n_buffers; ++b) {
        EXPECT_NE(array.buffers[b], nullptr) << "buffer " << b << " of " << schema.format;
    }
    int64_t nulls = 0;
    for (int64_t i = 0; i < array.length; ++i) {
        // Rows of the null type count as null without a look at the bitmap. The count must match
        // exactly, so the -1 that the interface permits for "not computed" does not pass.
        nulls += std::string_view(schema.format) == "n" || !isValid(array, i) ? 1 : 0;
    }
    EXPECT_EQ(array.null_count, nulls) << schema.format;
    if (nulls > 0) {
        EXPECT_NE(schema.flags & ARROW_FLAG_NULLABLE, 0) << "nulls in a field that is not nullable";
    }
    for (int64_t c = 0; c < array.n_children; ++c) {
        checkLayout(*schema.children[c], *array.children[c]);
    }
}

}  // namespace

// A parent writes its children's names, so the name of the outermost schema does not appear.
std::string typeText(const ArrowSchema& schema) {
    std::string text = schema.format;
    if ((schema.flags & ARROW_FLAG_NULLABLE) != 0) {
        text += "?";
    }
    if (schema.n_children > 0) {
        text += "<";
        for (int64_t c = 0; c < schema.n_children; ++c) {
            text += (c == 0 ? "" : ",") + std::string(schema.children[c]->name) + ":" + typeText(*schema.children[c]);
        }
        text += ">";
    }
    return text;
}

std::vector<std::string> rowTexts(const ArrowSchema& schema, const ArrowArray& array) {
    checkLayout(schema, array);
    std::vector<std::string> rows;
    for (int64_t i = 0; i < array.length; ++i) {
        rows.push_back(rowText(schema, array, i));
    }
    return rows;
}

}  // namespace db::arrow::test
