// The root of the exception family and the class of broken invariants.
#include "errors/KorvelException.h"

#include <utility>

KorvelException::KorvelException() : _msg("Something went wrong in Korvel, stopping here") {}

KorvelException::KorvelException(std::string&& msg) : _msg(std::move(msg)) {}

// Defined here rather than inline: as the class's first non-inline virtual function, it makes
// common ABIs emit the vtable in this file alone.
KorvelException::~KorvelException() = default;

// The pointer leads into _msg, so it is valid only while this exception object lives; copy the
// text to keep it longer.
const char* KorvelException::what() const noexcept { return _msg.c_str(); }

const std::string& KorvelException::message() const noexcept { return _msg; }

FatalException::FatalException() : KorvelException(std::string("Fatal exception: logic error.")) {}

FatalException::FatalException(std::string&& msg) : KorvelException(std::move(msg)) {}

FatalException::~FatalException() = default;

const char* FatalException::what() const noexcept { return KorvelException::what(); }
