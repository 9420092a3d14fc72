// Test reader of exported Arrow arrays: the type of a schema and the rows of an array as short
// texts, read through the C Data Interface alone, as any consumer reads them.
#pragma once

#include "storage/arrow/ArrowCDataInterface.h"

#include <string>
#include <vector>

namespace db::arrow::test {

// The type of `schema` as text: its format, "?" when nullable, children in angle brackets with
// their names, e.g. "+l?<item:f?>" or "L".
std::string typeText(const ArrowSchema& schema);

// Row i of `array` (of the type `schema` describes) as text: "null", a number, "true"/"false",
// a quoted text, "[a, b]" for a list, "{a, b}" for a struct. Checks the layout on the way (buffer
// counts, offsets, validity) with gtest expectations.
std::vector<std::string> rowTexts(const ArrowSchema& schema, const ArrowArray& array);

}  // namespace db::arrow::test
