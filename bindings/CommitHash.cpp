#include "bindings/CommitHash.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace pybindings {

CommitHashParse parseCommitHash(std::string_view text) noexcept {
    if (text == "head") {
        return {std::numeric_limits<uint64_t>::max(), nullptr};
    }
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, 16);
    if (ec == std::errc::invalid_argument) {
        return {0, "Invalid hash value"};
    }
    // from_chars reports an overflow only after consuming the whole digit run, so a too long
    // number is "too large" even when other characters follow it.
    if (ec == std::errc::result_out_of_range) {
        return {0, "Too large hash value"};
    }
    if (ptr != end) {
        return {0, "String contains invalid characters"};
    }
    return {value, nullptr};
}

}  // namespace pybindings
