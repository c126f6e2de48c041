// A line of llama-swap's event stream, read the fast way and by the JSON
// parser alone: the two readings are always the same. Each input is also
// read as the rest of a "data:" line, since the fuzzer rarely finds that
// prefix on its own.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/engines/llm/watch.hpp"

namespace ellm = strell_core::engines::llm;

namespace {

void same_reading(std::string_view line) {
    if (ellm::parse_model_status_line(line) != ellm::parse_model_status_json(line)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    same_reading(text);
    same_reading("data: " + std::string(text));
    return 0;
}
