// Compile-time lists of types: the column class lists are built and walked with these.
#pragma once

#include <cstddef>
#include <type_traits>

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

template <class List, template <class> class Keep>
struct Filter;

template <template <class> class Keep>
struct Filter<TypeList<>, Keep> {
    using type = TypeList<>;
};

template <class T, class... Ts, template <class> class Keep>
struct Filter<TypeList<T, Ts...>, Keep> {
    using Rest = typename Filter<TypeList<Ts...>, Keep>::type;
    using type = std::conditional_t<Keep<T>::value, typename Concat<TypeList<T>, Rest>::type, Rest>;
};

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

// The T of `List` for which Keep<T>::value is true, in their order.
template <class List, template <class> class Keep>
using FilterTypeList = typename detail::Filter<List, Keep>::type;

// Whether T is one of the types of `List`.
template <class T, class List>
inline constexpr bool typeListContains = false;

template <class T, class... Ts>
inline constexpr bool typeListContains<T, TypeList<Ts...>> = (std::is_same_v<T, Ts> || ...);

}  // namespace db

// KORVEL_UNPARENTHESIZE((std::vector<int, A>)) names the type std::vector<int, A>.
#define KORVEL_UNPARENTHESIZE(PARENTHESIZED_TYPE) \
    ::db::detail::Unparenthesize<void PARENTHESIZED_TYPE>::type
