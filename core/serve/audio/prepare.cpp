/*
 * Finds the uploaded file in a multipart form, tells its format from its leading bytes, and then
 * hands the request back untouched, refuses it or rebuilds the form around a decoded WAV.
 * prepare_audio drives this: it splits the form, takes the first file part, sniffs it and, for
 * WebM or Ogg, has the Opus packets read out and decoded. Those packets are views into the upload,
 * so the body and its parts must stay in place until the new form is built.
 */
#include "core/serve/audio/prepare.hpp"

#include "core/serve/audio/containers.hpp"
#include "core/serve/audio/form.hpp"
#include "core/serve/audio/wav.hpp"

namespace strell_core::serve::audio {

namespace {

constexpr std::string_view kTakes = "a format Strell doesn't recognise";

std::uint8_t at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

PreparedAudio unchanged(std::string_view content_type, std::string body, std::string label) {
    return PreparedAudio{std::move(body), std::string(content_type), std::move(label), false};
}

}  // namespace

AudioFormat sniff_audio(std::string_view b) {
    // RIFF also wraps other kinds of file, such as AVI, so the type at offset 8 has to match too;
    // bytes 4 to 7 hold a size and are passed over.
    if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WAVE") return AudioFormat::Wav;
    if (b.size() >= 4 && b.substr(0, 4) == "fLaC") return AudioFormat::Flac;
    if (b.size() >= 3 && b.substr(0, 3) == "ID3") return AudioFormat::Mp3;
    if (b.size() >= 2 && at(b, 0) == 0xFF) {
        // An MPEG frame starts with eleven set bits, and mask 0x06 picks out the layer, which is
        // zero in ADTS AAC. So FF FB is MP3 (0xFB & 0x06 is 0x02), while FF F1 gives zero here and
        // matches the AAC test below.
        if (at(b, 1) >= 0xE0 && (at(b, 1) & 0x06) != 0) return AudioFormat::Mp3;
        if ((at(b, 1) & 0xF6) == 0xF0) return AudioFormat::Aac;
    }
    if (b.size() >= 4 && b.substr(0, 4) == "\x1A\x45\xDF\xA3") return AudioFormat::Webm;
    if (b.size() >= 4 && b.substr(0, 4) == "OggS") return AudioFormat::Ogg;
    // An MP4 box starts with its four-byte size, so the tag is looked for at offset 4.
    if (b.size() >= 8 && b.substr(4, 4) == "ftyp") return AudioFormat::Mp4;
    return AudioFormat::Unknown;
}

Expected<PreparedAudio, AudioRefusal> prepare_audio(std::string_view content_type, std::string body) {
    const std::optional<std::string> boundary = multipart_boundary(content_type);
    if (!boundary) return unchanged(content_type, std::move(body), "no form");
    const std::optional<std::vector<FormPart>> parts = split_multipart(body, *boundary);
    if (!parts) return unchanged(content_type, std::move(body), "no form");
    std::size_t index = 0;
    while (index < parts->size() && !is_file_part((*parts)[index].headers)) ++index;
    if (index == parts->size()) return unchanged(content_type, std::move(body), "no file");

    // A filler refusal: the two cases that break out of the switch both assign the stream, and the
    // others return.
    Expected<OpusStream, AudioRefusal> stream = unexpected(AudioRefusal{});
    std::string label;
    switch (sniff_audio((*parts)[index].body)) {
        case AudioFormat::Wav: return unchanged(content_type, std::move(body), "wav");
        case AudioFormat::Flac: return unchanged(content_type, std::move(body), "flac");
        case AudioFormat::Mp3: return unchanged(content_type, std::move(body), "mp3");
        case AudioFormat::Aac: return unexpected(AudioRefusal::unsupported("AAC", "AAC"));
        case AudioFormat::Mp4: return unexpected(AudioRefusal::unsupported("MP4", "MP4"));
        case AudioFormat::Unknown: return unexpected(AudioRefusal::unsupported(std::string(kTakes), "unknown"));
        case AudioFormat::Webm:
            stream = read_webm_opus((*parts)[index].body);
            label = "webm-opus";
            break;
        case AudioFormat::Ogg:
            stream = read_ogg_opus((*parts)[index].body);
            label = "ogg-opus";
            break;
    }
    if (!stream) return unexpected(std::move(stream).error());
    // The WAV is decoded straight into the new form: at several times the
    // size of the Opus it came from, it isn't held twice.
    auto form = build_multipart_around<AudioRefusal>(
        *parts, index, "audio.wav", "audio/wav", opus_wav_size(*stream),
        [&](std::string& out) { return append_opus_wav(*stream, label, out); }, new_multipart_boundary);
    if (!form) return unexpected(std::move(form).error());
    return PreparedAudio{std::move(form->body), std::move(form->content_type), std::move(label), true};
}

}  // namespace strell_core::serve::audio
