// Runs fuzz targets' entry points over their seed corpora, without libFuzzer:
// the test build carries every target, each entry renamed after its target
// (see the fuzz section of CMakeLists.txt), so that CI replays every seed
// under the test build's sanitizers without a second build of the library.
// Real fuzzing, which looks for new inputs, is fuzz/run.
//
//   fuzz_replay NAME PATH...   feeds every file of each PATH (a file or a
//                              folder, not descended) to target NAME
//
// A crash or a sanitizer report ends the program, which fails its test; the
// entry point's return value (-1 keeps an input out of a corpus) means
// nothing here.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_replay_targets.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_of(const fs::path& path) {
    std::vector<fs::path> out;
    if (fs::is_directory(path)) {
        for (const auto& e : fs::directory_iterator(path))
            if (e.is_regular_file()) out.push_back(e.path());
        // The same order on every machine, so that a failure names the same
        // seed again.
        std::sort(out.begin(), out.end());
    } else {
        out.push_back(path);
    }
    return out;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: fuzz_replay NAME PATH...\n");
        return 2;
    }
    const std::string_view name = argv[1];
    const strell_fuzz::Target* target = nullptr;
    for (const auto& t : strell_fuzz::kTargets)
        if (t.name == name) target = &t;
    if (!target) {
        std::fprintf(stderr, "fuzz_replay: no target named %s\n", argv[1]);
        return 2;
    }
    if (target->initialize && target->initialize(&argc, &argv) != 0) {
        std::fprintf(stderr, "fuzz_replay: %s did not initialize\n", argv[1]);
        return 1;
    }
    std::size_t ran = 0;
    for (int i = 2; i < argc; ++i) {
        if (!fs::exists(argv[i])) {
            std::fprintf(stderr, "fuzz_replay: %s does not exist\n", argv[i]);
            return 2;
        }
        for (const auto& input : inputs_of(argv[i])) {
            const std::string bytes = read_all(input);
            // Said before the run, so that a crash's report follows the
            // name of the input that caused it.
            std::fprintf(stderr, "%s\n", input.c_str());
            target->one_input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            ++ran;
        }
    }
    if (ran == 0) {
        std::fprintf(stderr, "fuzz_replay: no inputs for %s\n", argv[1]);
        return 1;
    }
    std::fprintf(stderr, "%s: %zu inputs\n", argv[1], ran);
    return 0;
}
