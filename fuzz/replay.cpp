// A main for a fuzz target built without libFuzzer (any compiler, the suite's sanitizers):
// every file named, and every file under a directory named, is one input; then each input
// cut at every length up to 4096 bytes, and a fixed number of variations of each input
// (bytes flipped, inserted, deleted, repeated, or spliced in from another input), made by a
// generator with a fixed seed, so that a run is the same run every time. A broken invariant
// aborts the process; the sanitizers report the rest. It is the suite's check that the
// targets still hold on their seeds and near them; `scripts/fuzz` does the searching.
//
//   <name>_replay [--variants N] [--seed S] path...   (default 200 variations, seed 1)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr size_t MAX_CUT = 4096;

// Copied into a buffer of its own size, so that the sanitizers see a read past its end. An
// empty input still comes with a valid pointer, as libFuzzer gives it.
void run_one(const std::string& input) {
    std::vector<uint8_t> bytes(input.begin(), input.end());
    uint8_t none = 0;
    LLVMFuzzerTestOneInput(bytes.empty() ? &none : bytes.data(), bytes.size());
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string variant_of(const std::vector<std::string>& inputs, const std::string& from,
                       std::mt19937& gen) {
    std::string s = from;
    auto below = [&gen](size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(gen) : 0; };
    const size_t edits = 1 + below(4);
    for (size_t e = 0; e < edits; ++e) {
        switch (below(6)) {
            case 0:  // flip a bit
                if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
                break;
            case 1:  // put in a byte, often one that means something to a parser
                s.insert(below(s.size() + 1), 1, "\0\n<>/&\"' \xff"[below(10)]);
                break;
            case 2:  // delete a run
                if (!s.empty()) {
                    size_t at = below(s.size());
                    s.erase(at, 1 + below(std::min<size_t>(s.size() - at, 64)));
                }
                break;
            case 3:  // repeat a run
                if (!s.empty()) {
                    size_t at = below(s.size());
                    std::string run = s.substr(at, 1 + below(std::min<size_t>(s.size() - at, 64)));
                    for (size_t k = 1 + below(8); k > 0; --k) s.insert(at, run);
                }
                break;
            case 4:  // overwrite a byte with any value
                if (!s.empty()) s[below(s.size())] = static_cast<char>(below(256));
                break;
            default: {  // splice in a run of another input
                const std::string& other = inputs[below(inputs.size())];
                if (other.empty()) break;
                size_t at = below(other.size());
                s.insert(below(s.size() + 1), other.substr(at, 1 + below(other.size() - at)));
                break;
            }
        }
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    long variants = 200;
    unsigned long seed = 1;
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--variants") && i + 1 < argc) {
            variants = atol(argv[++i]);
        } else if (!strcmp(argv[i], "--seed") && i + 1 < argc) {
            seed = strtoul(argv[++i], nullptr, 10);
        } else if (std::filesystem::is_directory(argv[i])) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[i]))
                if (entry.is_regular_file()) files.push_back(entry.path());
        } else if (std::filesystem::is_regular_file(argv[i])) {
            files.push_back(argv[i]);
        } else {
            fprintf(stderr, "%s: no input %s\n", argv[0], argv[i]);
            return 2;
        }
    }
    if (files.empty()) {
        fprintf(stderr, "usage: %s [--variants N] [--seed S] path...\n", argv[0]);
        return 2;
    }
    // Directory order is the file system's; sorted, the same inputs give the same run.
    std::sort(files.begin(), files.end());
    std::vector<std::string> inputs;
    for (const auto& f : files) inputs.push_back(read_file(f));

    std::mt19937 gen(seed);
    size_t runs = 0;
    run_one("");
    ++runs;
    for (const std::string& input : inputs) {
        for (size_t len = 0; len <= std::min(input.size(), MAX_CUT); ++len, ++runs)
            run_one(input.substr(0, len));
        for (long v = 0; v < variants; ++v, ++runs) run_one(variant_of(inputs, input, gen));
    }
    printf("%s: %zu inputs from %zu files, no finding\n", argv[0], runs, files.size());
    return 0;
}
