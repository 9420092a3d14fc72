// db::ColumnMask: one byte per row, a row mask.
#pragma once

#include "storage/columns/Column.h"

#include <cstdint>
#include <vector>

namespace db {

class ColumnMask final : public Column {
public:
    static constexpr ContainerKind containerKind = ContainerKind::Mask;
    static constexpr uint8_t internalKind = 0;
    static constexpr uint16_t kindCode = makeKindCode(containerKind, internalKind);

    // No rows.
    ColumnMask() : Column(kindCode) {}

    std::vector<uint8_t>& getValues() { return _values; }
    const std::vector<uint8_t>& getValues() const { return _values; }

    size_t size() const override;
    // Keeps the capacity.
    void clear() override;
    void assign(const Column* other) override;
    // The range must lie within `other`; a range beyond it throws FatalException.
    void assignFromLine(const Column* other, size_t startLine, size_t rowCount) override;
    // "ColumnMask of size=N", then each entry's byte in decimal, one per line.
    void dump(std::ostream& out) const override;
    ContainerKind getContainerKind() const override;
    uint8_t getInternalKind() const override;
    std::string_view getTypeName() const override;

private:
    std::vector<uint8_t> _values;
};

}  // namespace db
