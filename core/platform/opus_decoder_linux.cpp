/*
 * Wraps libopus: create() makes a decoder, decode() feeds it packets in stream order, since each
 * builds on the state left by the last, and packet_samples() needs no decoder.
 */
#include "core/platform/opus_decoder.hpp"

#include <opus/opus.h>

namespace strell_core::platform {

// Shared by copies of the wrapper, which therefore advance one decoder; the last frees it.
struct OpusDecoder::State {
    ::OpusDecoder* decoder = nullptr;
    ~State() {
        if (decoder) opus_decoder_destroy(decoder);
    }
};

Expected<OpusDecoder, std::string> OpusDecoder::create(std::int32_t sample_rate, int channels) {
    int error = OPUS_OK;
    ::OpusDecoder* made = opus_decoder_create(sample_rate, channels, &error);
    if (!made || error != OPUS_OK) {
        if (made) opus_decoder_destroy(made);
        return unexpected(std::string(opus_strerror(error)));
    }
    auto st = std::make_shared<State>();
    st->decoder = made;
    return OpusDecoder(std::move(st));
}

Expected<int, std::string> OpusDecoder::decode(std::string_view packet, std::int16_t* pcm, int max_frame) {
    // Null data asks for concealment, with `max_frame` as the length to fill.
    const auto* data = packet.empty() ? nullptr : reinterpret_cast<const unsigned char*>(packet.data());
    const int n = opus_decode(st_->decoder, data, static_cast<opus_int32>(packet.size()), pcm, max_frame, 0);
    if (n < 0) return unexpected(std::string(opus_strerror(n)));
    return n;
}

int OpusDecoder::packet_samples(std::string_view packet, std::int32_t sample_rate) {
    if (packet.empty()) return 0;
    const int n = opus_packet_get_nb_samples(reinterpret_cast<const unsigned char*>(packet.data()),
                                             static_cast<opus_int32>(packet.size()), sample_rate);
    // A malformed packet gives a negative code, reported as 0.
    return n < 0 ? 0 : n;
}

}  // namespace strell_core::platform
