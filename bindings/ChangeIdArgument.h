// The change id argument of KorvelProtoClient.set_change_id and its nanobind caster.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

namespace pybindings {

// An unsigned 64-bit change id as Python callers give it.
struct ChangeIdArgument {
    uint64_t value = 0;
};

// Python ints (bool included) are taken directly; with `convert`, any other object except a
// float goes through int() first, so integer-like objects and decimal strings such as "12" are
// accepted while floats are refused rather than truncated. Negative values and values of 2**64
// or more do not match. Returns whether *out was set; never leaves a Python error set.
// nanobind's own unsigned 64-bit caster changed this rule between releases (2.x called int(),
// 3.x only __index__), so the binding states it here once.
bool loadChangeId(PyObject* src, bool convert, uint64_t* out) noexcept;

}  // namespace pybindings

namespace nanobind::detail {

template <>
struct type_caster<pybindings::ChangeIdArgument> {
    NB_TYPE_CASTER(pybindings::ChangeIdArgument, const_name("int"))

    // The flags type differs between nanobind releases, hence auto.
    bool from_python(handle src, auto flags, cleanup_list*) noexcept {
        const bool convert = (flags & static_cast<decltype(flags)>(cast_flags::convert)) != 0;
        return pybindings::loadChangeId(src.ptr(), convert, &value.value);
    }
};

}  // namespace nanobind::detail
