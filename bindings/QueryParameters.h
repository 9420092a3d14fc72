// Query parameters: a query text with each `$name` token replaced by the Cypher literal of its
// value, the one binding that every call that runs a query goes through.
#pragma once

#include <nanobind/nanobind.h>

namespace pybindings {

namespace nb = nanobind;

// The text to send for `cypher` with `params` (a dict of str names and values, or None for none):
// the tokens of scanParameterTokens replaced by appendCypherLiteral's literals, every other byte
// as the caller wrote it. A query without any '$' and without parameters is returned as it is.
// Throws ParameterException for a misplaced '$', a token whose name has no value, and (unless
// `ignoreUnused`, for the shell's parameters kept across queries) a value whose name no token
// has; nb::type_error for params that are not a dict or a name that is not a str. Nothing is
// sent either way: the caller sends the result.
nb::str bindParameters(const nb::str& cypher, const nb::object& params, bool ignoreUnused);

}  // namespace pybindings
