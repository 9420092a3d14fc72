// The binding of query parameters: each value's literal written once, then the query text copied
// with its tokens replaced.
#include "bindings/QueryParameters.h"

#include "bindings/CypherLiteral.h"
#include "bindings/QueryParameterTokens.h"
#include "errors/KorvelException.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pybindings {

namespace {

// A parameter's literal: bytes [begin, end) of the literals written.
struct BoundValue {
    // Views the UTF-8 bytes cached inside the dict's key, so it is valid only while that str
    // lives.
    std::string_view name;
    // Offsets rather than pointers, because the shared string may reallocate as it grows. With the
    // literals 5 and 12 written in turn it holds "512", and the ranges are [0, 1) and [1, 3).
    size_t begin;
    size_t end;
    bool used;
};

// The UTF-8 bytes of a str, or its UnicodeEncodeError (a ValueError naming the character).
std::string_view utf8Of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(text, &size);
    if (bytes == nullptr) {
        throw nb::python_error();
    }
    return std::string_view(bytes, static_cast<size_t>(size));
}

// Calls go in the order add(), bind(), refuseUnused(): bind() looks up what add() wrote and marks
// it used, and refuseUnused() reads those marks. A value named by several tokens is written once
// and copied for each.
class ParameterBinding {
public:
    // Writes the literal of each value of the dict `params`.
    void add(PyObject* params) {
        Py_ssize_t position = 0;
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(params, &position, &name, &value)) {
            if (!PyUnicode_Check(name)) {
                throw nb::type_error(
                    fmt::format("Query parameter names must be str, not {}", Py_TYPE(name)->tp_name).c_str());
            }
            const std::string_view text = utf8Of(name);
            const size_t begin = _literals.size();
            appendCypherLiteral(_literals, value, text);
            // Maps to the index the next push_back fills; an index stays right when the vector
            // reallocates.
            _byName.emplace(text, _values.size());
            _values.push_back(BoundValue{text, begin, _literals.size(), false});
        }
    }

    std::string bind(std::string_view text, const std::vector<ParameterToken>& tokens) {
        std::string bound;
        // An estimate only: a long literal used by several tokens can exceed it, and the string
        // then grows.
        bound.reserve(text.size() + _literals.size());
        size_t from = 0;
        for (const ParameterToken& token : tokens) {
            BoundValue& value = valueOf(text, token);
            // Needs tokens in text order without overlap. For "RETURN $a + $b" with literals 5 and
            // 12, the token at 7 copies [0, 7) and "5" and sets from to 9; the token at 12 copies
            // [9, 12) and "12" and sets it to 14. The result is "RETURN 5 + 12".
            bound.append(text.substr(from, token.offset - from));
            bound.append(_literals, value.begin, value.end - value.begin);
            from = token.offset + token.length;
            value.used = true;
        }
        // When a token ends the text, from equals its size and substr gives an empty view.
        bound.append(text.substr(from));
        return bound;
    }

    void refuseUnused() const {
        std::string names;
        for (const BoundValue& value : _values) {
            if (!value.used) {
                fmt::format_to(std::back_inserter(names), "{}${}", names.empty() ? "" : ", ", value.name);
            }
        }
        // Each unused entry adds at least its '$', so even a parameter with an empty name is
        // reported.
        if (!names.empty()) {
            throw ParameterException(fmt::format("Query parameters that the query has no token for: {}", names));
        }
    }

private:
    BoundValue& valueOf(std::string_view text, const ParameterToken& token) {
        const auto found = _byName.find(token.name);
        if (found == _byName.end()) {
            throw ParameterException(fmt::format("Query parameter ${} at {} of the query has no value in params",
                                                 token.name, textPosition(text, token.offset)));
        }
        return _values[found->second];
    }

    std::string _literals;
    std::vector<BoundValue> _values;
    std::unordered_map<std::string_view, size_t> _byName;
};

}  // namespace

nb::str bindParameters(const nb::str& cypher, const nb::object& params, bool ignoreUnused) {
    const std::string_view text = utf8Of(cypher.ptr());
    if (!params.is_none() && !PyDict_Check(params.ptr())) {
        throw nb::type_error(fmt::format("params must be a dict of parameter names and values, or None, not {}",
                                         Py_TYPE(params.ptr())->tp_name)
                                 .c_str());
    }
    const bool noParams = params.is_none() || PyDict_GET_SIZE(params.ptr()) == 0;
    // Without values and without any '$' there is nothing to bind or refuse, so the same str goes
    // back unscanned.
    if (noParams && text.find('$') == std::string_view::npos) {
        return cypher;
    }
    const ParameterScan scan = scanParameterTokens(text);
    if (scan.error != nullptr) {
        throw ParameterException(
            fmt::format("The '$' at {} of the query {}", textPosition(text, scan.errorOffset), scan.error));
    }
    // Here each '$' stood inside a literal, a quoted name or a comment, so the text stays as it
    // is.
    if (noParams && scan.tokens.empty()) {
        return cypher;
    }
    ParameterBinding binding;
    // Without values the binding stays empty, and bind() then throws for the first token, giving
    // its name and position.
    if (!noParams) {
        binding.add(params.ptr());
    }
    const std::string bound = binding.bind(text, scan.tokens);
    if (!ignoreUnused) {
        // Must follow bind(), which sets the marks; before it, every parameter would count as
        // unused.
        binding.refuseUnused();
    }
    return nb::str(bound.data(), bound.size());
}

}  // namespace pybindings
