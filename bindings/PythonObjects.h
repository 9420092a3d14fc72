// New Python objects whose creation failures are raised as the Python error that caused them.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace pybindings {

namespace nb = nanobind;

// Whether every byte is below 128, tested eight bytes at a time.
inline bool isAscii(std::string_view text) {
    constexpr uint64_t highBits = 0x8080808080808080ULL;
    const char* p = text.data();
    size_t left = text.size();
    uint64_t seen = 0;
    for (; left >= sizeof(uint64_t); left -= sizeof(uint64_t), p += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, p, sizeof(word));
        seen |= word;
    }
    for (; left > 0; --left, ++p) {
        seen |= static_cast<unsigned char>(*p);
    }
    return (seen & highBits) == 0;
}

// memcpy, with texts of up to 32 bytes copied inline as two overlapping fixed-size moves: most
// texts of a text column are that short, and a call per row costs more than its copy.
inline void copyBytes(void* dst, const char* src, size_t n) {
    auto* out = static_cast<unsigned char*>(dst);
    const auto overlapping = [&]<size_t width>() {
        unsigned char head[width];
        unsigned char tail[width];
        std::memcpy(head, src, width);
        std::memcpy(tail, src + n - width, width);
        std::memcpy(out, head, width);
        std::memcpy(out + n - width, tail, width);
    };
    if (n > 32) {
        std::memcpy(out, src, n);
    } else if (n >= 16) {
        overlapping.template operator()<16>();
    } else if (n >= 8) {
        overlapping.template operator()<8>();
    } else if (n >= 4) {
        overlapping.template operator()<4>();
    } else {
        for (size_t i = 0; i < n; ++i) {
            out[i] = static_cast<unsigned char>(src[i]);
        }
    }
}

// A new reference to a str of the UTF-8 `text`, or null with the Python error set
// (UnicodeDecodeError for text that is not UTF-8). ASCII is its own UTF-8: it is copied straight
// into a new compact str, without the decoder's scan and checks. Inline, because a text column's
// conversion calls it once per row.
inline PyObject* newTextObject(std::string_view text) {
    const auto length = static_cast<Py_ssize_t>(text.size());
    if (!isAscii(text)) {
        return PyUnicode_DecodeUTF8(text.data(), length, nullptr);
    }
    PyObject* str = PyUnicode_New(length, 127);
    if (str != nullptr) {
        copyBytes(PyUnicode_1BYTE_DATA(str), text.data(), text.size());
    }
    return str;
}

// nanobind's own constructors of these either hide the Python error behind a generic C++ one
// (str) or do not check for failure (list, dict); these throw nb::python_error with the error
// that Python set: UnicodeDecodeError for text that is not UTF-8, MemoryError, ...
// utf8Str makes its str as newTextObject does.
nb::str utf8Str(std::string_view text);
nb::list newList();
// A list of `size` empty slots, each to be filled once with setListItem before the list is used.
nb::list newList(size_t size);
nb::dict newDict();
nb::object newInt(long value);
nb::object newInt(unsigned long value);
nb::object newFloat(double value);

// Puts `item` into the empty slot `index` of a list made by newList(size), taking the reference.
inline void setListItem(nb::list& list, size_t index, nb::object item) {
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(index), item.release().ptr());
}

}  // namespace pybindings
