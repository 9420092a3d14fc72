// Test helper: compares two columns of the decodable classes value by value, bit for bit.
#pragma once

#include <gtest/gtest.h>

namespace db {
class Column;
}

namespace net::proto::test {

// Same class, same emptiness (constants), same rows; doubles and floats compare by their bits,
// embeddings by their floats (not by address), entity lists entry by entry.
::testing::AssertionResult sameColumn(const db::Column& expected, const db::Column& actual);

}  // namespace net::proto::test
