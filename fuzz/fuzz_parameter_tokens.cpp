// Fuzz target: scanParameterTokens on any bytes. The tokens come in order without overlapping,
// each at a '$' and within the text, an unquoted name as it is written; a refusal stands at a '$'
// after every token found. A text scanned without refusal, with each token replaced by a literal
// ("0", "'$x'" or "[`$`]": no '$' outside quotes and nothing that opens a comment), scans again
// to no token and no refusal: a value written in a token's place never changes how the text
// around it is read.
#include "bindings/QueryParameterTokens.h"
#include "fuzz/FuzzCheck.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

void checkTokens(std::string_view text, const pybindings::ParameterScan& scan) {
    size_t end = 0;
    for (const auto& token : scan.tokens) {
        fuzz::check(token.offset >= end, "tokens out of order or overlapping");
        fuzz::check(token.length >= 2 && token.offset + token.length <= text.size(), "a token beyond the text");
        fuzz::check(text[token.offset] == '$', "a token not at a '$'");
        if (text[token.offset + 1] != '`') {
            fuzz::check(text.substr(token.offset + 1, token.length - 1) == token.name, "a name not as written");
        }
        end = token.offset + token.length;
    }
    if (scan.error != nullptr) {
        fuzz::check(scan.errorOffset >= end && scan.errorOffset < text.size() && text[scan.errorOffset] == '$',
                    "a refusal not at a '$' after the tokens");
    }
}

std::string withLiterals(std::string_view text, const pybindings::ParameterScan& scan) {
    static constexpr std::string_view literals[] = {"0", "'$x'", "[`$`]"};
    std::string bound;
    size_t from = 0;
    size_t index = 0;
    for (const auto& token : scan.tokens) {
        bound.append(text.substr(from, token.offset - from));
        bound.append(literals[index++ % 3]);
        from = token.offset + token.length;
    }
    bound.append(text.substr(from));
    return bound;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const pybindings::ParameterScan scan = pybindings::scanParameterTokens(text);
    checkTokens(text, scan);
    if (scan.error == nullptr) {
        const pybindings::ParameterScan again = pybindings::scanParameterTokens(withLiterals(text, scan));
        fuzz::check(again.tokens.empty() && again.error == nullptr, "a literal changed how the text around it reads");
    }
    return 0;
}
