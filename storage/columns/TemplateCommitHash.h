// A commit hash of one or more 64-bit words; all bits set names no particular commit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace db {

template <size_t Words>
class TemplateCommitHash {
public:
    constexpr TemplateCommitHash() { _words.fill(std::numeric_limits<uint64_t>::max()); }
    constexpr explicit TemplateCommitHash(uint64_t value)
        requires(Words == 1)
        : _words{value} {}

    constexpr uint64_t getValue() const
        requires(Words == 1)
    {
        return _words[0];
    }
    constexpr uint64_t getWord(size_t index) const { return _words[index]; }

    constexpr bool operator==(const TemplateCommitHash&) const = default;

private:
    std::array<uint64_t, Words> _words;
};

static_assert(sizeof(TemplateCommitHash<1>) == 8);

}  // namespace db
