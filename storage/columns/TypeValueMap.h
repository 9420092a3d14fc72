// A compile-time map from types to values: one value per key type, reached with get<K>() and
// visited in order with transform<F>(args...).
#pragma once

#include <type_traits>

namespace db {

template <class K, class V>
struct TypeValueMapPair {
    using Key = K;
    using Value = V;
};

template <class... Pairs>
class TypeValueMap;

template <>
class TypeValueMap<> {
public:
    template <template <class, class> class F, class... Args>
    void transform(Args&...) {}
};

// Holds the first pair's value and the map of the remaining pairs; values are built in pair order
// and destroyed in reverse order.
template <class K, class V, class... Rest>
class TypeValueMap<TypeValueMapPair<K, V>, Rest...> {
public:
    template <class Key>
    auto& get() {
        if constexpr (std::is_same_v<Key, K>) {
            return _value;
        } else {
            return _rest.template get<Key>();
        }
    }

    // For each pair (K, V) in order: F<K, V>(args...)(value).
    template <template <class, class> class F, class... Args>
    void transform(Args&... args) {
        F<K, V>(args...)(_value);
        _rest.template transform<F>(args...);
    }

private:
    V _value;
    TypeValueMap<Rest...> _rest;
};

}  // namespace db
