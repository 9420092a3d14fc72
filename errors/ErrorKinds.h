// The one table of error kinds: every class through which a failure of the client travels, in C++
// and in Python, and the exit code the command line gives it. The C++ classes of the plain kinds
// (errors/KorvelException.h), the Python classes of the module and its ERROR_KINDS tuple
// (bindings/ErrorClasses.cpp), and from that tuple the package's errors and the command line's exit
// codes all follow from these rows.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

// KORVEL_ERROR_KINDS(KIND, OWN_KIND) calls one of its two macros per kind, every kind after its
// base. A KIND adds nothing to its base but its type, and its class is declared from the row; an
// OWN_KIND's class has members of its own and is declared by hand (KorvelException and
// FatalException in errors/KorvelException.h, QueryException in errors/QueryException.h).
// The arguments, in order:
//   class        the C++ class
//   base         its C++ base class (std::exception for the root)
//   pythonName   the Python class: the C++ name with "Error" in place of "Exception"
//   builtin      a built-in Python class that the Python class also derives from ("" for none)
//   exitCode     the command line's exit code for an error of this kind
//   exitMeaning  what the exit code means: given by the first kind with that code, "" for the others
//   doc          the Python class's docstring, which describes the C++ class as well
#define KORVEL_ERROR_KINDS(KIND, OWN_KIND)                                                                     \
    OWN_KIND(KorvelException, std::exception, "KorvelError", "RuntimeError", 2, "bad usage or settings",      \
             "Any failure reported by the client; str(error) is the client's text. Raised as this class "     \
             "itself for a call that the client's state does not allow, such as a second call while a "       \
             "query of the client runs.")                                                                     \
    KIND(InvalidSettingException, KorvelException, "InvalidSettingError", "ValueError", 2, "",                \
         "A setting was given a value it cannot take: a commit hash, graph name, host or port text, time "    \
         "limit, change id, byte count, credentials or header field (named, its value never shown). It is "   \
         "also a ValueError; a value of the wrong type raises TypeError instead. Nothing was sent.")          \
    KIND(ParameterException, KorvelException, "ParameterError", "ValueError", 2, "",                          \
         "A query's parameters do not fit its text: a $name without a value, a value without a $name, a "      \
         "'$' where no parameter can stand, or a value that has no Cypher literal (an int beyond 64 bits, "    \
         "NaN or an infinity, a text with a lone surrogate, a map key with a backtick). It is also a "         \
         "ValueError; a value of a type that has no literal raises TypeError instead. The text names "         \
         "parameters and positions, never a value. Nothing was sent.")                                        \
    KIND(KorvelConnectionException, KorvelException, "KorvelConnectionError", "", 3,                          \
         "the server could not be reached, the connection failed or a time limit passed",                     \
         "The server could not be reached, or the connection failed while a query was under way.")            \
    KIND(TlsException, KorvelConnectionException, "TlsError", "", 3, "",                                      \
         "The TLS handshake with the server failed, or its certificate chain or name could not be verified; "  \
         "the text names the host and the reason. Nothing of the query was sent.")                           \
    KIND(QueryTimeoutException, KorvelConnectionException, "QueryTimeoutError", "TimeoutError", 3, "",        \
         "A connect ran past ``connect_timeout`` or a query past ``timeout``; the connection is closed and "  \
         "the next query reconnects.")                                                                        \
    KIND(PoolTimeoutException, KorvelException, "PoolTimeoutError", "TimeoutError", 3, "",                    \
         "No client of a connection pool became free within the pool's ``timeout``; nothing was sent.")       \
    KIND(AuthenticationException, KorvelConnectionException, "AuthenticationError", "", 6,                    \
         "the server refused the credentials (HTTP 401 or 403)",                                              \
         "The server answered HTTP 401 (no valid credentials: see ``auth``, ``token`` and "                   \
         "``token_provider``) or 403 (the credentials may not do this); the text is its status line and "     \
         "shows no credential. The connection is closed and the next query reconnects.")                      \
    KIND(QueryCancelledException, KorvelException, "QueryCancelledError", "", 130,                            \
         "interrupted, or the query was cancelled",                                                           \
         "The running query or open stream was cancelled (``Client.cancel()``); the connection is closed "    \
         "and the next query reconnects.")                                                                    \
    KIND(ProtocolException, KorvelException, "ProtocolError", "", 4, "the response could not be read",       \
         "The server's response could not be read as a result: malformed HTTP, packets or columns, or data "  \
         "the client does not support.")                                                                      \
    OWN_KIND(QueryException, KorvelException, "QueryError", "", 1, "the server rejected the query",          \
             "The server ran the query and rejected it; the connection stays usable.\n\n``status`` is the "   \
             "status name (\"PARSE_ERROR\", ..., or \"UNKNOWN_STATUS\" for a code without a name), "           \
             "``code`` its number and ``server_message`` the server's own text (possibly empty).")            \
    KIND(ResultTooLargeException, KorvelException, "ResultTooLargeError", "", 5,                              \
         "the result would need more memory than max_result_bytes allows",                                    \
         "The memory a result would be built into (its values and the Python objects made of them) crosses "  \
         "the client's max_result_bytes; the connection is closed and what was built freed.")                 \
    /* The checks that can fail during a query guard it against the response's bytes: hence code 4. */      \
    OWN_KIND(FatalException, KorvelException, "FatalError", "", 4, "",                                        \
             "A broken internal invariant of the client: a failed check, named with its source. The "         \
             "package also names it ``InternalError``, its earlier name.")

// One row of the table, as text.
struct ErrorKind {
    std::string_view className;
    std::string_view baseName;
    std::string_view pythonName;
    std::string_view builtin;
    int exitCode;
    std::string_view exitMeaning;
    std::string_view doc;
};

#define KORVEL_ERROR_KIND_ROW(cls, base, pythonName, builtin, exitCode, exitMeaning, doc) \
    ErrorKind{#cls, #base, pythonName, builtin, exitCode, exitMeaning, doc},
inline constexpr std::array errorKinds = {KORVEL_ERROR_KINDS(KORVEL_ERROR_KIND_ROW, KORVEL_ERROR_KIND_ROW)};
#undef KORVEL_ERROR_KIND_ROW

// The row of the class named `className`; errorKinds.size() when there is none.
constexpr size_t errorKindIndex(std::string_view className) {
    for (size_t i = 0; i < errorKinds.size(); ++i) {
        if (errorKinds[i].className == className) {
            return i;
        }
    }
    return errorKinds.size();
}

namespace korvel::detail {

constexpr bool namesMatch(const ErrorKind& kind) {
    constexpr std::string_view cppSuffix = "Exception";
    constexpr std::string_view pythonSuffix = "Error";
    return kind.className.ends_with(cppSuffix) && kind.pythonName.ends_with(pythonSuffix) &&
           kind.className.substr(0, kind.className.size() - cppSuffix.size()) ==
               kind.pythonName.substr(0, kind.pythonName.size() - pythonSuffix.size());
}

constexpr bool everyBaseComesFirst() {
    if (errorKinds[0].baseName != "std::exception") {
        return false;
    }
    for (size_t i = 1; i < errorKinds.size(); ++i) {
        if (errorKindIndex(errorKinds[i].baseName) >= i) {
            return false;
        }
    }
    return true;
}

constexpr bool everyExitCodeHasOneMeaning() {
    for (size_t i = 0; i < errorKinds.size(); ++i) {
        bool first = true;
        for (size_t j = 0; j < i; ++j) {
            first = first && errorKinds[j].exitCode != errorKinds[i].exitCode;
        }
        if (first == errorKinds[i].exitMeaning.empty()) {
            return false;
        }
    }
    return true;
}

constexpr bool everyNameMatches() {
    for (const ErrorKind& kind : errorKinds) {
        if (!namesMatch(kind)) {
            return false;
        }
    }
    return true;
}

constexpr bool everyExitCodeFailsAProcess() {
    for (const ErrorKind& kind : errorKinds) {
        if (kind.exitCode < 1 || kind.exitCode > 255) {
            return false;
        }
    }
    return true;
}

}  // namespace korvel::detail

static_assert(korvel::detail::everyNameMatches(),
              "a kind's Python name is its C++ name with \"Error\" in place of \"Exception\"");
static_assert(korvel::detail::everyBaseComesFirst(),
              "the first kind is the root, on std::exception; every other kind comes after its base");
static_assert(korvel::detail::everyExitCodeHasOneMeaning(),
              "the first kind with an exit code says what it means, and no later one");
static_assert(korvel::detail::everyExitCodeFailsAProcess(), "an exit code of a failure is 1 to 255");
