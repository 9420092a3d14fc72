// Fuzz target: parseCommitHash on any text, compared with a plain digit loop that states the
// accepted forms: "head", or one or more hexadecimal digits (either case, no sign, no prefix, no
// blanks) whose value fits 64 bits; a longer digit run is too large even with other bytes after it.
#include "bindings/CommitHash.h"
#include "fuzz/FuzzCheck.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

pybindings::CommitHashParse modelParse(std::string_view text) {
    if (text == "head") {
        return {std::numeric_limits<uint64_t>::max(), nullptr};
    }
    uint64_t value = 0;
    bool tooLarge = false;
    size_t digits = 0;
    for (; digits < text.size() && hexDigit(text[digits]) >= 0; ++digits) {
        tooLarge = tooLarge || value >> 60 != 0;
        value = value << 4 | static_cast<uint64_t>(hexDigit(text[digits]));
    }
    if (digits == 0) {
        return {0, "Invalid hash value"};
    }
    if (tooLarge) {
        return {0, "Too large hash value"};
    }
    if (digits != text.size()) {
        return {0, "String contains invalid characters"};
    }
    return {value, nullptr};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const pybindings::CommitHashParse got = pybindings::parseCommitHash(text);
    const pybindings::CommitHashParse want = modelParse(text);
    fuzz::check(got.ok() == want.ok(), "accepted where the model refuses, or the other way round");
    if (got.ok()) {
        fuzz::check(got.value == want.value, "a different value than the model's");
    } else {
        fuzz::check(std::strcmp(got.error, want.error) == 0, "a different error text than the model's");
        fuzz::check(got.value == 0, "a refused text with a value");
    }
    return 0;
}
