// New Python objects whose creation failures are raised as the Python error that caused them.
#include "bindings/PythonObjects.h"

#include <cstdint>
#include <cstring>

namespace pybindings {

namespace {

PyObject* raiseIfNull(PyObject* created) {
    if (created == nullptr) {
        throw nb::python_error();
    }
    return created;
}

// Whether every byte is below 128, tested eight bytes at a time.
bool isAscii(std::string_view text) {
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

}  // namespace

nb::str utf8Str(std::string_view text) {
    const auto length = static_cast<Py_ssize_t>(text.size());
    if (!isAscii(text)) {
        // Also raises UnicodeDecodeError for bytes that are not UTF-8.
        return nb::steal<nb::str>(raiseIfNull(PyUnicode_DecodeUTF8(text.data(), length, nullptr)));
    }
    // ASCII is its own UTF-8: the decoder's scan and checks can be skipped.
    PyObject* str = raiseIfNull(PyUnicode_New(length, 127));
    std::memcpy(PyUnicode_1BYTE_DATA(str), text.data(), text.size());
    return nb::steal<nb::str>(str);
}

nb::list newList() { return nb::steal<nb::list>(raiseIfNull(PyList_New(0))); }

nb::list newList(size_t size) {
    return nb::steal<nb::list>(raiseIfNull(PyList_New(static_cast<Py_ssize_t>(size))));
}

nb::object newInt(long value) { return nb::steal(raiseIfNull(PyLong_FromLong(value))); }

nb::object newInt(unsigned long value) { return nb::steal(raiseIfNull(PyLong_FromUnsignedLong(value))); }

nb::object newFloat(double value) { return nb::steal(raiseIfNull(PyFloat_FromDouble(value))); }

nb::dict newDict() { return nb::steal<nb::dict>(raiseIfNull(PyDict_New())); }

}  // namespace pybindings
