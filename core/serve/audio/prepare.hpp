#pragma once
// What the transcription route sends to whisper-server for one upload: the
// form as it came for WAV, MP3 and FLAC (and for a form it can't read, which
// whisper-server judges), a new form around a 16 kHz mono WAV for Opus in
// WebM or Ogg, or a refusal. A plain function over its inputs; it blocks
// while it decodes.

#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/serve/audio/refusal.hpp"

namespace strell_core::serve::audio {

enum class AudioFormat : std::uint8_t { Wav, Flac, Mp3, Aac, Mp4, Webm, Ogg, Unknown };

// The format the first bytes of a file show.
AudioFormat sniff_audio(std::string_view bytes);

struct PreparedAudio {
    std::string body;
    std::string content_type;
    // "wav", "flac", "mp3", "no form", "no file", "webm-opus", "ogg-opus".
    std::string format;
    bool converted = false;
};

Expected<PreparedAudio, AudioRefusal> prepare_audio(std::string_view content_type, std::string body);

}  // namespace strell_core::serve::audio
