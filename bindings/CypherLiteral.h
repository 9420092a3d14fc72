// Cypher literals of Python values: what a query parameter's value is written as.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

namespace pybindings {

// Appends the Cypher literal of `value` to `out`, with the interpreter lock held; runs no Python
// code. `name` is the parameter's, for error texts.
//   None: null; bool: true / false; int (the signed 64-bit range): decimal; float (finite): the
//   shortest text that reads back as the same double, with a decimal point ("1.0", "1.5e-7");
//   a negative number in parentheses, "(-3)", so that no '-' before the parameter joins it;
//   str: single-quoted, with \' \\ \b \f \n \r \t and \uXXXX for the other control characters
//   (C0, DEL, C1); list and tuple: [a, b]; dict with str keys: {`key`: value}.
// A value of another type throws nb::type_error (never its str()); a value without a literal (an
// int beyond 64 bits, NaN or an infinity, a text with a lone surrogate, a map key that is empty or
// holds a backtick, nesting deeper than maxParameterDepth) throws ParameterException. Texts name
// the parameter and the place in it ("$p[3]{1}": item 3 of a list, then entry 1 of a map, from
// 0), never a value.
void appendCypherLiteral(std::string& out, PyObject* value, std::string_view name);

// The most lists and maps a parameter's value may be nested in one another: a list that holds
// itself ends here.
inline constexpr int maxParameterDepth = 100;

}  // namespace pybindings
