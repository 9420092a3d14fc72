// The abstract base of every result column, its 16-bit kind code and the container kinds.
//
// Kind code = container kind * 256 + internal kind of the value type (InternalKind.h). Decoding,
// conversion and the allocator map dispatch on it (ColumnTypes.h has visitKind).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace db {

// Which column template a class is (bits 8-15 of its kind code); 0 belongs to no class.
enum class ContainerKind : uint8_t {
    Vector = 1,
    Const = 2,
    Set = 3,
    Mask = 4,
    StringTable = 5,
};

constexpr uint16_t makeKindCode(ContainerKind container, uint8_t internalKind) {
    return static_cast<uint16_t>(static_cast<uint16_t>(container) * 256 + internalKind);
}

// Column objects live in the pools of LocalMemory and are never deleted one by one.
class Column {
public:
    virtual ~Column();

    // Rows the column holds (a constant column: 1 when it holds its value, else 0).
    virtual size_t size() const = 0;
    // Removes all rows; capacity may be kept.
    virtual void clear() = 0;
    // Makes this column a copy of `other`, which must be of the same concrete class; a mismatch
    // throws FatalException before anything changes.
    virtual void assign(const Column* other) = 0;
    // Makes this column a copy of `rowCount` rows of `other` starting at row `startLine`.
    virtual void assignFromLine(const Column* other, size_t startLine, size_t rowCount) = 0;
    // Writes a diagnostic text of the column.
    virtual void dump(std::ostream& out) const = 0;
    virtual ContainerKind getContainerKind() const = 0;
    virtual uint8_t getInternalKind() const = 0;
    // The class's type name; the view refers to static storage.
    virtual std::string_view getTypeName() const = 0;

    uint16_t getKind() const { return _kind; }

protected:
    explicit Column(uint16_t kind) : _kind(kind) {}
    Column(const Column&) = default;
    Column(Column&&) = default;
    Column& operator=(const Column&) = default;
    Column& operator=(Column&&) = default;

private:
    uint16_t _kind;
};

}  // namespace db
