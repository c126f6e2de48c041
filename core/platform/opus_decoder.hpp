#pragma once
// The Opus decoder: packets to interleaved signed 16-bit samples at a chosen
// output rate. An empty packet asks for packet-loss concealment of the given
// frame size.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace strell_core::platform {

class OpusDecoder {
public:
    // Fails with the decoder's own error text.
    static Expected<OpusDecoder, std::string> create(std::int32_t sample_rate, int channels);

    // Decodes into `pcm` (room for `max_frame` samples per channel); the
    // samples per channel, or the decoder's error text.
    Expected<int, std::string> decode(std::string_view packet, std::int16_t* pcm, int max_frame);

    // The samples per channel the packet holds at this rate, read from its
    // header without decoding; 0 for a packet that doesn't say.
    static int packet_samples(std::string_view packet, std::int32_t sample_rate);

private:
    struct State;
    explicit OpusDecoder(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
};

}  // namespace strell_core::platform
