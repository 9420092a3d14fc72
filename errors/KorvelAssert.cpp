/*
 * Formats a failed check's condition, position and message into one text and throws it as
 * FatalException.
 */
#include "errors/KorvelAssert.h"

#include "errors/KorvelException.h"

void korvelAssertImpl(const char* file, unsigned int line, const char* expr, std::string&& message) {
    throw FatalException(fmt::format("Internal Error: The assertion '{}' failed at {}:{}\n{}\n", expr,
                                     file, line, message));
}
