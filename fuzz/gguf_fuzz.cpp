// A GGUF file's header and metadata, as the agent reads a model it is given:
// the facts it needs, or an error, in bounded memory.

#include <cstdint>
#include <string_view>

#include "core/engines/gguf.hpp"
#include "fuzz/scratch_file.hpp"

namespace gguf = strell_core::engines::gguf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = strell_fuzz::write_scratch("model.gguf", std::string_view(reinterpret_cast<const char*>(data), size));
    if (auto metadata = gguf::read_gguf_metadata(path)) {
        (void)gguf::gguf_facts_from(*metadata);
    }
    return 0;
}
