// The two exception classes through which every failure of the client travels.
#pragma once

#include <exception>
#include <string>

// A failure the caller can understand: bad input, network, HTTP, protocol or unsupported data.
class KorvelException : public std::exception {
public:
    KorvelException();
    explicit KorvelException(std::string&& msg);
    ~KorvelException() override;

    const char* what() const noexcept override;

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
