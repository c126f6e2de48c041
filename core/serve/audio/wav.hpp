#pragma once
// Opus packets to a 16 kHz mono 16-bit PCM WAV file, the form whisper-server
// reads. A stereo stream is mixed down; a packet that doesn't decode is
// concealed, and a stream most of whose packets don't decode is refused.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/serve/audio/refusal.hpp"

namespace strell_core::serve::audio {

inline constexpr std::size_t kWavHeaderBytes = 44;
// The header and one hour at 32,000 bytes a second.
inline constexpr std::size_t kMaxWavBytes = 115'200'044;

// A stereo sample frame as one sample: each side halved toward zero, then
// added, so the sum stays in range.
constexpr std::int16_t mono_sample(std::int16_t left, std::int16_t right) {
    return static_cast<std::int16_t>(left / 2 + right / 2);
}

// Refusals carry `label` ("webm-opus", "ogg-opus").
Expected<std::string, AudioRefusal> opus_to_wav(const OpusStream& stream, std::string label);
// The same WAV appended to `out`, for a caller that writes it straight into
// a larger text; on a refusal `out` holds part of it.
Expected<void, AudioRefusal> append_opus_wav(const OpusStream& stream, std::string label, std::string& out);
// About the size of that WAV, from the packets' headers: room to reserve.
std::size_t opus_wav_size(const OpusStream& stream);

}  // namespace strell_core::serve::audio
