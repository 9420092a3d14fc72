// Typed identifiers: one unsigned integer whose kind makes identifiers of different kinds distinct types.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <type_traits>

namespace db {

template <class T, int K>
class ID {
    static_assert(std::is_unsigned_v<T>, "identifiers hold unsigned integers");

public:
    // All bits set stands for "no identifier", so vectors grown by resizing hold that value.
    constexpr ID() = default;
    constexpr explicit ID(T value) : _value(value) {}

    constexpr T getValue() const { return _value; }

    constexpr bool operator==(const ID&) const = default;

private:
    T _value = std::numeric_limits<T>::max();
};

}  // namespace db

// Hash sets of kind-1 and kind-2 identifiers exist (set columns); no other kind is hashable.
template <class T, int K>
    requires(K == 1 || K == 2)
struct std::hash<db::ID<T, K>> {
    size_t operator()(db::ID<T, K> id) const noexcept { return std::hash<T>{}(id.getValue()); }
};
