/*
 * Decodes Opus packets to mono 16-bit samples at 16 kHz and appends them, behind a WAV header, to
 * a string the caller owns. append_opus_wav writes the header with its sizes left at zero, decodes
 * packet by packet, then fills the sizes in once the length is known. The string may already hold
 * other text, so offsets and limits count from where it ended on entry. opus_wav_size estimates
 * the length without decoding, so that room can be reserved first.
 */
#include "core/serve/audio/wav.hpp"

#include <algorithm>
#include <bit>
#include <vector>

#include "core/platform/opus_decoder.hpp"

namespace strell_core::serve::audio {

namespace {

constexpr int kOutputRate = 16'000;
// An Opus packet lasts 120 ms at most, so the output of one packet fits buffers of this many
// samples per channel.
constexpr int kMaxFrame = 1920;  // 120 ms at 16 kHz

void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Overwrites four bytes that must already be in `out`; nothing is appended.
void set_u32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Signed 16-bit little-endian.
void append_samples(std::string& out, const std::int16_t* samples, std::size_t n) {
    // On a little-endian machine the samples already lie in memory in WAV byte order and can be
    // copied as one block.
    if constexpr (std::endian::native == std::endian::little) {
        out.append(reinterpret_cast<const char*>(samples), n * 2);
    } else {
        for (std::size_t i = 0; i < n; ++i) put_u16(out, static_cast<std::uint16_t>(samples[i]));
    }
}

// Writes exactly kWavHeaderBytes: PCM, one channel, 32,000 bytes a second, two bytes a sample. The
// two zero sizes land at offsets 4 and 40, where append_opus_wav later patches them, so a change
// to this layout must change those offsets too.
void write_header(std::string& out) {
    out += "RIFF";
    put_u32(out, 0);
    out += "WAVEfmt ";
    put_u32(out, 16);
    put_u16(out, 1);
    put_u16(out, 1);
    put_u32(out, kOutputRate);
    put_u32(out, kOutputRate * 2);
    put_u16(out, 2);
    put_u16(out, 16);
    out += "data";
    put_u32(out, 0);
}

}  // namespace

Expected<void, AudioRefusal> append_opus_wav(const OpusStream& stream, std::string label, std::string& out) {
    if (stream.channels != 1 && stream.channels != 2)
        return unexpected(AudioRefusal::unsupported("Opus with more than two channels", std::move(label)));
    if (stream.packets.empty()) return unexpected(AudioRefusal::unreadable("it holds no audio", std::move(label)));
    const int channels = stream.channels;
    auto decoder = platform::OpusDecoder::create(kOutputRate, channels);
    if (!decoder) return unexpected(AudioRefusal::unreadable(std::move(decoder).error(), std::move(label)));

    std::vector<std::int16_t> pcm(static_cast<std::size_t>(kMaxFrame * channels));
    std::vector<std::int16_t> mono(static_cast<std::size_t>(kMaxFrame));
    const std::size_t start = out.size();
    // Checked after each packet, so the output passes the limit by one packet at most, and the
    // sizes written at the end fit in 32 bits.
    const auto too_long = [&] { return out.size() - start > kMaxWavBytes; };
    write_header(out);
    // pre_skip counts 48 kHz samples and the output runs at a third of that rate: 312 becomes 104.
    std::size_t skip = stream.pre_skip / 3u;
    // 20 ms at 16 kHz, the length concealed if a packet fails before one has decoded.
    int last_frame = 320;
    std::size_t failed = 0;
    for (const std::string_view packet : stream.packets) {
        int samples = 0;
        auto decoded = decoder->decode(packet, pcm.data(), kMaxFrame);
        if (decoded) {
            samples = *decoded;
            if (samples != 0) last_frame = samples;
        } else {
            ++failed;
            // An empty packet asks the decoder to conceal a loss. It fills as many samples as the
            // last good packet gave, so the audio after the gap keeps its place in time.
            auto concealed = decoder->decode({}, pcm.data(), last_frame);
            samples = concealed ? *concealed : 0;
        }
        // One packet's samples, mixed down and past the skip, go out in one write.
        if (channels == 1 && skip == 0) {
            append_samples(out, pcm.data(), static_cast<std::size_t>(samples));
            if (too_long()) return unexpected(AudioRefusal::too_long(std::move(label)));
            continue;
        }
        // `kept` restarts with each packet while `skip` carries over. With 104 to skip, a first
        // packet of 320 samples leaves 216; a packet shorter than the skip leaves none.
        std::size_t kept = 0;
        for (int i = 0; i < samples; ++i) {
            const std::int16_t sample =
                channels == 1 ? pcm[static_cast<std::size_t>(i)]
                              : mono_sample(pcm[static_cast<std::size_t>(2 * i)], pcm[static_cast<std::size_t>(2 * i + 1)]);
            if (skip > 0) {
                --skip;
                continue;
            }
            mono[kept++] = sample;
        }
        append_samples(out, mono.data(), kept);
        if (too_long()) return unexpected(AudioRefusal::too_long(std::move(label)));
    }
    // Exactly half is still accepted: 2 failures in 4 packets pass, 3 in 5 are refused.
    if (2 * failed > stream.packets.size())
        return unexpected(AudioRefusal::unreadable("most of its audio couldn't be decoded", std::move(label)));
    const std::size_t size = out.size() - start;
    // The RIFF size leaves out its own first 8 bytes, and the data size the whole header: 640
    // bytes of samples make a 684-byte file with sizes 676 and 640.
    set_u32(out, start + 4, static_cast<std::uint32_t>(size - 8));
    set_u32(out, start + 40, static_cast<std::uint32_t>(size - kWavHeaderBytes));
    return {};
}

std::size_t opus_wav_size(const OpusStream& stream) {
    std::size_t samples = 0;
    for (const std::string_view packet : stream.packets)
        samples += static_cast<std::size_t>(platform::OpusDecoder::packet_samples(packet, kOutputRate));
    const std::size_t skip = stream.pre_skip / 3u;
    // The subtraction is unsigned and would wrap to a huge size if the skip were longer than the
    // audio.
    samples = samples > skip ? samples - skip : 0;
    // The cap leaves room for the one packet that append_opus_wav may write past the limit before
    // it refuses.
    return std::min(kWavHeaderBytes + 2 * samples, kMaxWavBytes + 2 * static_cast<std::size_t>(kMaxFrame));
}

Expected<std::string, AudioRefusal> opus_to_wav(const OpusStream& stream, std::string label) {
    std::string wav;
    wav.reserve(opus_wav_size(stream));
    auto written = append_opus_wav(stream, std::move(label), wav);
    if (!written) return unexpected(std::move(written).error());
    return wav;
}

}  // namespace strell_core::serve::audio
