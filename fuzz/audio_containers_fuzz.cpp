// An uploaded audio file read as WebM or as Ogg, as the transcription route
// does before it decodes: the packets or a refusal, within the file's bytes.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/serve/audio/containers.hpp"

namespace audio = strell_core::serve::audio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    using Read = strell_core::Expected<audio::OpusStream, audio::AudioRefusal> (*)(std::string_view);
    for (const Read read : {Read{audio::read_webm_opus}, Read{audio::read_ogg_opus}}) {
        auto stream = read(bytes);
        if (!stream) continue;
        // Packets are cut from the upload, so together they never outgrow it.
        std::size_t total = 0;
        for (const auto& p : stream->packets) total += p.size();
        if (total > size) std::abort();
    }
    return 0;
}
