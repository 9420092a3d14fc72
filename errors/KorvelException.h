// The exception classes through which every failure of the client travels: one root and one class
// per family of failure, so that callers tell failures apart by type and never by their text.
#pragma once

#include <exception>
#include <string>

// The root of the family. Thrown as itself for a bad argument or setting (an invalid commit hash,
// graph name, host or port text) and for a call the client's state does not allow.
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

// A family member adds nothing but its type; a new family is one line here and one line where the
// Python layer names it (bindings/ErrorClasses.cpp).

// The server could not be reached, or the connection failed while a query was under way.
class ConnectionException : public KorvelException { public: using KorvelException::KorvelException; };

// A connect or a query ran past its time limit; the connection is closed.
class QueryTimeoutException : public ConnectionException { public: using ConnectionException::ConnectionException; };

// The caller cancelled the running query; the connection is closed.
class QueryCancelledException : public KorvelException { public: using KorvelException::KorvelException; };

// The server's response cannot be read as a result: malformed HTTP, packets or columns, or data
// the client does not support.
class ProtocolException : public KorvelException { public: using KorvelException::KorvelException; };

// The memory a result would be built into crosses the client's max_result_bytes.
class ResultTooLargeException : public KorvelException { public: using KorvelException::KorvelException; };

// A broken internal invariant, normally raised by korvelAssert.
class FatalException : public KorvelException {
public:
    FatalException();
    explicit FatalException(std::string&& msg);
    ~FatalException() override;

    const char* what() const noexcept override;
};
