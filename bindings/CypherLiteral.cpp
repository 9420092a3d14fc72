// The writer of Cypher literals: walks a parameter's Python value (lists and maps included) and
// appends its literal, refusing what has none.
#include "bindings/CypherLiteral.h"

#include "errors/KorvelException.h"

#include <fmt/format.h>
#include <nanobind/nanobind.h>

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

namespace pybindings {

namespace {

namespace nb = nanobind;

// The escape of each byte that a single-quoted literal cannot hold as it is: 0 for none, 'u' for
// \u00XX. C1 controls (U+0080 to U+009F, UTF-8 C2 80 to C2 9F) are found at their lead byte C2.
constexpr std::array<char, 256> byteEscapes = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c) {
        table[c] = 'u';
    }
    // The named escapes must follow the loop above, since it has already marked these control
    // characters 'u' and these assignments replace that mark.
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    table['\''] = '\'';
    table['\\'] = '\\';
    table[0x7F] = 'u';
    // C2 is only a candidate here: writeText looks at the byte after it before it decides to
    // escape.
    table[0xC2] = 'u';
    return table;
}();

// A place in a parameter's value: an item of a list or an entry of a map.
struct PathStep {
    bool mapEntry;
    size_t index;
};

// Writes one parameter's value by recursive descent: write picks the form by type, and writeList
// and writeMap call it again for what they hold. Text goes straight to the output as the walk
// proceeds, so when a nested value is refused the output keeps what was appended before it.
class LiteralWriter {
public:
    LiteralWriter(std::string& out, std::string_view name) : _out(out), _name(name) {}

    void write(PyObject* value) {
        if (value == Py_None) {
            _out += "null";
        } else if (PyBool_Check(value)) {
            // Tested ahead of int because Python's bool is a subclass of int; in the other order
            // True would be written as a number.
            _out += value == Py_True ? "true" : "false";
        } else if (PyLong_Check(value)) {
            // The check also accepts subclasses of int, such as an IntEnum member, which are
            // written as their integer value.
            writeInt(value);
        } else if (PyFloat_Check(value)) {
            writeFloat(PyFloat_AS_DOUBLE(value));
        } else if (PyUnicode_Check(value)) {
            writeText(utf8Of(value, "a text"));
        } else if (PyList_Check(value) || PyTuple_Check(value)) {
            writeList(value);
        } else if (PyDict_Check(value)) {
            writeMap(value);
        } else {
            throw nb::type_error(fmt::format("Query parameter {}: a value of type {} has no Cypher literal "
                                             "(accepted: None, bool, int, float, str, list, tuple and dict)",
                                             place(), Py_TYPE(value)->tp_name)
                                     .c_str());
        }
    }

private:
    void writeInt(PyObject* value) {
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow != 0) {
            refuse("an int outside the signed 64-bit range");
        }
        // -1 is both a legal value and the error result, so only a pending Python error tells them
        // apart.
        if (number == -1 && PyErr_Occurred()) {
            throw nb::python_error();
        }
        // The longest number, -9223372036854775808, takes 20 characters, so to_chars cannot run
        // out of room and its error code needs no check.
        std::array<char, 24> digits;
        const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), number);
        writeSigned(std::string_view(digits.data(), written.ptr - digits.data()));
    }

    void writeFloat(double number) {
        if (!std::isfinite(number)) {
            refuse("a float that is NaN or an infinity");
        }
        // The shortest form of a double needs at most 24 characters, as in
        // -2.2250738585072014e-308.
        std::array<char, 32> text;
        const auto written = std::to_chars(text.data(), text.data() + text.size(), number);
        const std::string_view shortest(text.data(), written.ptr - text.data());
        // Shortest round-trip text, as "1", "1.5" or "1e+16"; Cypher wants a decimal point in a
        // float and no '+' in an exponent.
        const size_t e = shortest.find('e');
        // Without an exponent e is npos, and substr then takes the whole text as the mantissa.
        const std::string_view mantissa = shortest.substr(0, e);
        std::string literal(mantissa);
        // 1e+16 has the mantissa "1", which becomes "1.0" and, with its exponent, "1.0e16".
        if (mantissa.find('.') == std::string_view::npos) {
            literal += ".0";
        }
        if (e != std::string_view::npos) {
            std::string_view exponent = shortest.substr(e + 1);
            literal += 'e';
            if (exponent.front() == '-') {
                literal += '-';
            }
            exponent.remove_prefix(exponent.front() == '-' || exponent.front() == '+' ? 1 : 0);
            // to_chars pads the exponent to two digits: "1.5e-07" leaves "07" here and ends as
            // "1.5e-7". The size test keeps the last digit even if it is a zero.
            while (exponent.size() > 1 && exponent.front() == '0') {
                exponent.remove_prefix(1);
            }
            literal += exponent;
        }
        // The sign is still part of the text, so negative zero comes out as (-0.0).
        writeSigned(literal);
    }

    void writeSigned(std::string_view number) {
        if (number.front() == '-') {
            _out += '(';
            _out += number;
            _out += ')';
        } else {
            _out += number;
        }
    }

    // Copies unescaped stretches whole: plainFrom marks the first byte not yet appended, and the
    // output is touched only at an escape and at the end.
    void writeText(std::string_view text) {
        _out += '\'';
        size_t plainFrom = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            const char escape = byteEscapes[c];
            if (escape == 0) {
                continue;
            }
            // C2 leads U+0080 to U+00BF; only the C1 controls below U+00A0 are escaped.
            const bool c1 = c == 0xC2;
            if (c1 && (i + 1 == text.size() || static_cast<unsigned char>(text[i + 1]) > 0x9F)) {
                continue;
            }
            // Has to run before the next line, which may advance i past the lead byte and would
            // pull that byte into the plain stretch.
            _out.append(text.substr(plainFrom, i - plainFrom));
            // For C2 the second byte equals the code point, so it serves as the code directly;
            // stepping i over it keeps it from being copied as well.
            const unsigned code = c1 ? static_cast<unsigned char>(text[++i]) : c;
            if (escape == 'u') {
                fmt::format_to(std::back_inserter(_out), "\\u{:04X}", code);
            } else {
                _out += '\\';
                _out += escape;
            }
            plainFrom = i + 1;
        }
        _out.append(text.substr(plainFrom));
        _out += '\'';
    }

    // The item macros read the object's storage without a check, so the argument must be a list or
    // tuple, as write ensures.
    void writeList(PyObject* list) {
        enterNested();
        _out += '[';
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(list);
        PyObject** items = PySequence_Fast_ITEMS(list);
        // Pushed after the depth check, so a refusal for depth names the list itself and not an
        // item in it.
        _path.push_back(PathStep{false, 0});
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (i > 0) {
                _out += ", ";
            }
            _path.back().index = static_cast<size_t>(i);
            write(items[i]);
        }
        _path.pop_back();
        _out += ']';
    }

    void writeMap(PyObject* map) {
        enterNested();
        _out += '{';
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        _path.push_back(PathStep{true, 0});
        // i counts the entries for separators and error places; position is PyDict_Next's own
        // cursor and need not match it.
        for (size_t i = 0; PyDict_Next(map, &position, &key, &item); ++i) {
            if (i > 0) {
                _out += ", ";
            }
            _path.back().index = i;
            writeKey(key);
            _out += ": ";
            write(item);
        }
        _path.pop_back();
        _out += '}';
    }

    void writeKey(PyObject* key) {
        if (!PyUnicode_Check(key)) {
            throw nb::type_error(fmt::format("Query parameter {}: a map key of type {} (map keys must be str)",
                                             place(), Py_TYPE(key)->tp_name)
                                     .c_str());
        }
        const std::string_view text = utf8Of(key, "a map key");
        if (text.empty()) {
            refuse("an empty map key, which Cypher cannot write");
        }
        if (text.find('`') != std::string_view::npos) {
            refuse("a map key with a backtick, which a quoted Cypher name cannot hold");
        }
        _out += '`';
        _out += text;
        _out += '`';
    }

    void enterNested() {
        // _path holds one step for each list or map already open, so the 100th level sees 99 and
        // passes while the next is refused. This also bounds the recursion of write.
        if (_path.size() >= maxParameterDepth) {
            refuse(fmt::format("lists and maps nested deeper than {} (does one hold itself?)", maxParameterDepth));
        }
    }

    // The UTF-8 bytes of a str; a lone surrogate, which UTF-8 cannot carry, is refused.
    std::string_view utf8Of(PyObject* text, const char* what) {
        Py_ssize_t size = 0;
        const char* bytes = PyUnicode_AsUTF8AndSize(text, &size);
        if (bytes != nullptr) {
            // The view points into the UTF-8 form cached in the str object, so it is valid only
            // while that str lives.
            return std::string_view(bytes, static_cast<size_t>(size));
        }
        // Other failures, such as running out of memory, are passed on as the Python errors they
        // are.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
            throw nb::python_error();
        }
        PyErr_Clear();
        refuse(fmt::format("{} with a lone surrogate at index {}", what, firstSurrogate(text)));
    }

    // The index of the first lone surrogate of a str that UTF-8 could not encode.
    static Py_ssize_t firstSurrogate(PyObject* text) {
        // Counts characters and not bytes, so the reported index is the one Python code would use
        // on the str.
        const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
        Py_ssize_t index = 0;
        while (index < length) {
            const Py_UCS4 character = PyUnicode_READ_CHAR(text, index);
            if (character >= 0xD800 && character <= 0xDFFF) {
                break;
            }
            ++index;
        }
        return index;
    }

    [[noreturn]] void refuse(const std::string& why) const {
        throw ParameterException(fmt::format("Query parameter {}: {}", place(), why));
    }

    std::string place() const {
        std::string text = "$";
        text += _name;
        for (const PathStep& step : _path) {
            if (step.mapEntry) {
                // fmt reads doubled braces as literal ones, so entry 1 gives {1}.
                fmt::format_to(std::back_inserter(text), "{{{}}}", step.index);
            } else {
                fmt::format_to(std::back_inserter(text), "[{}]", step.index);
            }
        }
        return text;
    }

    std::string& _out;
    // Not a copy: the name's characters must outlive the writer.
    std::string_view _name;
    // The open lists and maps from the outermost in, each with the index being written. A throw
    // leaves its steps in place, which is how place can still name the spot.
    std::vector<PathStep> _path;
};

}  // namespace

// A new writer for each parameter starts with an empty path.
void appendCypherLiteral(std::string& out, PyObject* value, std::string_view name) {
    LiteralWriter(out, name).write(value);
}

}  // namespace pybindings
