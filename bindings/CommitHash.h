// Text form of commit hashes as Python callers give them: hexadecimal, or "head" for none.
#pragma once

#include <cstdint>
#include <string_view>

namespace pybindings {

// Either the commit hash word or a static error text; never both.
struct CommitHashParse {
    uint64_t value = 0;
    const char* error = nullptr;

    bool ok() const { return error == nullptr; }
};

// "head" gives the all-ones word (no particular commit); anything else is read exactly as
// std::from_chars reads a base-16 unsigned 64-bit number, and must be the whole text.
CommitHashParse parseCommitHash(std::string_view text) noexcept;

}  // namespace pybindings
