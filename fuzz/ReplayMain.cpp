// Replays stored inputs through a fuzz target once each, without libFuzzer, so that the normal and
// the sanitizer builds run every corpus and regression input as a test.
//
// Usage: <replay> <folder or file>...; a folder is read recursively, in name order. A missing
// folder is skipped (a target without findings has no regression folder); no input at all fails.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::set<std::filesystem::path> inputsUnder(const std::filesystem::path& root) {
    std::set<std::filesystem::path> files;
    if (std::filesystem::is_regular_file(root)) {
        files.insert(root);
    } else if (std::filesystem::is_directory(root)) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            if (entry.is_regular_file()) {
                files.insert(entry.path());
            }
        }
    }
    return files;
}

void replay(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    // A fixed copy, so that reading past the input's end shows under AddressSanitizer.
    std::vector<uint8_t> input(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(input.data(), input.size());
}

}  // namespace

int main(int argc, char** argv) {
    size_t total = 0;
    for (int i = 1; i < argc; ++i) {
        const std::set<std::filesystem::path> files = inputsUnder(argv[i]);
        for (const std::filesystem::path& file : files) {
            replay(file);
        }
        std::printf("replayed %zu inputs from %s\n", files.size(), argv[i]);
        total += files.size();
    }
    if (total == 0) {
        std::fprintf(stderr, "no input to replay\n");
        return 1;
    }
    return 0;
}
