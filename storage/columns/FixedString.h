// Compile-time strings, used to build the type names of column classes from their value types.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace db {

// A string literal usable as a template argument; `chars` keeps the terminating NUL.
template <size_t N>
struct FixedString {
    char chars[N]{};

    constexpr FixedString() = default;
    constexpr FixedString(const char (&text)[N]) { std::copy_n(text, N, chars); }

    static constexpr size_t length() { return N - 1; }
    constexpr std::string_view view() const { return {chars, N - 1}; }
};

// "Outer<Inner>", written the way the compiler prints type names: a space separates two closing
// angle brackets.
template <FixedString Outer, FixedString Inner>
constexpr auto templateInstanceName() {
    constexpr std::string_view closing = Inner.view().ends_with('>') ? " >" : ">";
    FixedString<Outer.length() + 1 + Inner.length() + closing.size() + 1> name;
    char* out = std::copy_n(Outer.chars, Outer.length(), name.chars);
    *out++ = '<';
    out = std::copy_n(Inner.chars, Inner.length(), out);
    std::copy_n(closing.data(), closing.size(), out);
    return name;
}

}  // namespace db
