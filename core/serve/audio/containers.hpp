#pragma once
// The Opus audio of an upload held whole in memory: the Opus track of a WebM
// (Matroska) file, or the Opus stream of an Ogg file. Both readers stop
// quietly at the end of the data or at a structure that runs past it, so a
// file cut short still gives the packets before the cut.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/serve/audio/refusal.hpp"

namespace strell_core::serve::audio {

// The stream's packets are views into `bytes`, which must outlive it.
Expected<OpusStream, AudioRefusal> read_webm_opus(std::string_view bytes);
Expected<OpusStream, AudioRefusal> read_ogg_opus(std::string_view bytes);
Expected<OpusStream, AudioRefusal> read_webm_opus(std::string&&) = delete;
Expected<OpusStream, AudioRefusal> read_ogg_opus(std::string&&) = delete;

// The identification header ("OpusHead") read into the stream of the
// packets; refusals carry `label`.
Expected<OpusStream, AudioRefusal> parse_opus_head(std::string_view head, OpusStream stream, std::string label);

}  // namespace strell_core::serve::audio
