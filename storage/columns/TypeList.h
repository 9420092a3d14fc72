// Compile-time lists of types: the column class lists are built and walked with these.
#pragma once

#include <cstddef>

namespace db {

template <class... Ts>
struct TypeList {
    static constexpr size_t size = sizeof...(Ts);
};

namespace detail {

template <class... Lists>
struct Concat;

template <>
struct Concat<> {
    using type = TypeList<>;
};

template <class... As>
struct Concat<TypeList<As...>> {
    using type = TypeList<As...>;
};

template <class... As, class... Bs, class... Rest>
struct Concat<TypeList<As...>, TypeList<Bs...>, Rest...> {
    using type = typename Concat<TypeList<As..., Bs...>, Rest...>::type;
};

template <class List, template <class> class Wrap>
struct Map;

template <class... Ts, template <class> class Wrap>
struct Map<TypeList<Ts...>, Wrap> {
    using type = TypeList<Wrap<Ts>...>;
};

// Lets a macro argument carry a type with commas in it: the type is written in parentheses and
// read back as the parameter type of `void (T)`.
template <class Signature>
struct Unparenthesize;

template <class T>
struct Unparenthesize<void(T)> {
    using type = T;
};

}  // namespace detail

template <class... Lists>
using ConcatTypeLists = typename detail::Concat<Lists...>::type;

// TypeList<Wrap<T>...> for the T of `List`.
template <class List, template <class> class Wrap>
using MapTypeList = typename detail::Map<List, Wrap>::type;

}  // namespace db

// KORVEL_UNPARENTHESIZE((std::vector<int, A>)) names the type std::vector<int, A>.
#define KORVEL_UNPARENTHESIZE(PARENTHESIZED_TYPE) \
    ::db::detail::Unparenthesize<void PARENTHESIZED_TYPE>::type
