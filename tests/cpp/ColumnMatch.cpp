// Value-by-value comparison of the columns that the decoder creates.
#include "tests/cpp/ColumnMatch.h"

#include "tests/cpp/WireCases.h"

#include <bit>
#include <cstring>

namespace net::proto::test {

namespace {

// The fallback for types whose own equality is exact enough. The plain overloads below win over
// this template when their parameter types match, also when called for the contents of an
// optional.
template <class T>
bool sameValue(const T& a, const T& b) {
    return a == b;
}

// With == a NaN would differ from itself, and 0.0 would equal -0.0. Comparing bits accepts an
// identical NaN and tells the two zeros apart.
bool sameValue(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

bool sameValue(const Embedding& a, const Embedding& b) {
    // The test for empty comes before memcmp because an empty span may hold a null pointer, which
    // memcmp must not be given even for zero bytes.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

bool sameValue(const db::EntityList& a, const db::EntityList& b) {
    const auto& x = a.getEntries();
    const auto& y = b.getEntries();
    if (x.size() != y.size()) {
        return false;
    }
    for (size_t i = 0; i < x.size(); ++i) {
        if (x[i].isEdge != y[i].isEdge || x[i].id != y[i].id) {
            return false;
        }
    }
    return true;
}

template <class T>
bool sameValue(const std::optional<T>& a, const std::optional<T>& b) {
    // Once presence agrees, an absent a means that b is absent too, so neither is dereferenced.
    return a.has_value() == b.has_value() && (!a || sameValue(*a, *b));
}

template <class T>
::testing::AssertionResult compare(const db::ColumnVector<T>& expected, const db::ColumnVector<T>& actual) {
    const auto& x = expected.getValues();
    const auto& y = actual.getValues();
    // Has to come before the loop, which indexes both vectors by the row count of the first.
    if (x.size() != y.size()) {
        return ::testing::AssertionFailure() << "expected " << x.size() << " rows, got " << y.size();
    }
    for (size_t row = 0; row < x.size(); ++row) {
        if (!sameValue(x[row], y[row])) {
            return ::testing::AssertionFailure() << "row " << row << " differs";
        }
    }
    return ::testing::AssertionSuccess();
}

template <class T>
::testing::AssertionResult compare(const db::ColumnConst<T>& expected, const db::ColumnConst<T>& actual) {
    if (expected.isEmpty() != actual.isEmpty()) {
        return ::testing::AssertionFailure() << "expected " << (expected.isEmpty() ? "an empty" : "a set")
                                             << " constant";
    }
    // Both constants are known to agree on emptiness here, so testing one of them is enough before
    // reading both values.
    if (!expected.isEmpty() && !sameValue(expected.getValue(), actual.getValue())) {
        return ::testing::AssertionFailure() << "the constant differs";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult sameColumn(const db::Column& expected, const db::Column& actual) {
    // Equal kinds are what make both static_casts below valid.
    if (expected.getKind() != actual.getKind()) {
        return ::testing::AssertionFailure() << "expected a " << expected.getTypeName() << ", got a "
                                             << actual.getTypeName();
    }
    ::testing::AssertionResult result = ::testing::AssertionFailure() << "not a decodable class";
    forEachWireCase([&]<class W>() {
        using C = typename W::Column;
        // The result starts out as a failure and is replaced only on a match, so two equal columns
        // of a class outside the wire cases do not pass.
        if (expected.getKind() == C::kindCode) {
            result = compare(static_cast<const C&>(expected), static_cast<const C&>(actual));
        }
    });
    if (!result) {
        result << " in " << expected.getTypeName();
    }
    return result;
}

}  // namespace net::proto::test
