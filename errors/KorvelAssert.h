// Internal invariant checks, active in every build. A failed check throws FatalException with
// the condition text, the source position and a formatted message.
#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>

[[noreturn]] void korvelAssertImpl(const char* file, unsigned int line, const char* expr,
                                   std::string&& message);

namespace korvel::detail {

// The failure path lives out of line so that the inline part of a check is the test alone.
template <typename... Args>
[[noreturn, gnu::cold, gnu::noinline]] void assertFailed(const char* file, unsigned int line,
                                                         const char* expr,
                                                         fmt::format_string<Args...> format,
                                                         Args&&... args) {
    korvelAssertImpl(file, line, expr, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace korvel::detail

// korvelAssert(condition, "message with {} placeholders", args...)
#define korvelAssert(condition, ...)                                                        \
    do {                                                                                    \
        if (!(condition)) [[unlikely]] {                                                    \
            ::korvel::detail::assertFailed(__FILE__, __LINE__, #condition, __VA_ARGS__);    \
        }                                                                                   \
    } while (0)
