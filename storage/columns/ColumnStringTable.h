// db::ColumnStringTable: string columns (fields), each named by a header and found by it.
#pragma once

#include "storage/columns/Column.h"
#include "storage/columns/ColumnVector.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace db {

class ColumnStringTable final : public Column {
public:
    static constexpr ContainerKind containerKind = ContainerKind::StringTable;
    static constexpr uint8_t internalKind = 0;
    static constexpr uint16_t kindCode = makeKindCode(containerKind, internalKind);

    // No fields, no headers.
    ColumnStringTable();
    // The header index holds views of the header strings: a copy would point into the source.
    ColumnStringTable(const ColumnStringTable&) = delete;
    ColumnStringTable& operator=(const ColumnStringTable&) = delete;
    // Moving keeps the header strings where they are, so the index stays valid.
    ColumnStringTable(ColumnStringTable&&) noexcept = default;
    ColumnStringTable& operator=(ColumnStringTable&&) = delete;
    ~ColumnStringTable() override;

    // The fields in field order. The table does not own them; whoever allocated them does
    // (normally their pool). The owner of the table appends its fields here.
    std::vector<ColumnVector<std::string>*>& getColumns() { return _columns; }
    const std::vector<ColumnVector<std::string>*>& getColumns() const { return _columns; }
    const std::vector<std::string>& getHeaders() const { return _headers; }

    // Takes `headers` by swapping (the caller receives the previous headers) and rebuilds the
    // index; of two equal headers the later one wins.
    void setHeaders(std::vector<std::string>& headers);
    // The field named exactly `header`, or null when no header has that text or the header has
    // no field at its position.
    ColumnVector<std::string>* findFieldByHeader(std::string_view header) const;
    // 0 without fields, else the size of the first field.
    size_t getRowCount() const;

    size_t size() const override;
    // Clears every field; fields and headers stay.
    void clear() override;
    // Assigns field i from `other`'s field i, in order; the field counts must agree.
    void assign(const Column* other) override;
    void assignFromLine(const Column* other, size_t startLine, size_t rowCount) override;
    // "ColumnStringTable(fields=F, rows=R)", without a line break.
    void dump(std::ostream& out) const override;
    ContainerKind getContainerKind() const override;
    uint8_t getInternalKind() const override;
    std::string_view getTypeName() const override;

private:
    std::vector<ColumnVector<std::string>*> _columns;
    std::vector<std::string> _headers;
    std::unordered_map<std::string_view, size_t> _headerIndex;
};

}  // namespace db
