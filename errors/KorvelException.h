// The exception classes through which every failure of the client travels: one root and one class
// per kind of failure (errors/ErrorKinds.h), so that callers tell failures apart by type and never
// by their text.
#pragma once

#include "errors/ErrorKinds.h"

#include <exception>
#include <string>

// The root of the family. Thrown as itself for a call the client's state does not allow.
class KorvelException : public std::exception {
public:
    KorvelException();
    explicit KorvelException(std::string&& msg);
    ~KorvelException() override;

    const char* what() const noexcept override;
    // The whole text, also past a NUL byte that what() would stop at (a server's text may have one).
    const std::string& message() const noexcept;

private:
    std::string _msg;
};

// A broken internal invariant, normally raised by korvelAssert.
class FatalException : public KorvelException {
public:
    FatalException();
    explicit FatalException(std::string&& msg);
    ~FatalException() override;

    const char* what() const noexcept override;
};

// The plain kinds of the table, each described by its row: a class that adds nothing but its type.
#define KORVEL_DECLARE_PLAIN_ERROR_KIND(cls, base, ...) \
    class cls : public base {                           \
    public:                                             \
        using base::base;                               \
    };
#define KORVEL_DECLARED_BY_HAND(...)
KORVEL_ERROR_KINDS(KORVEL_DECLARE_PLAIN_ERROR_KIND, KORVEL_DECLARED_BY_HAND)
#undef KORVEL_DECLARE_PLAIN_ERROR_KIND
#undef KORVEL_DECLARED_BY_HAND
