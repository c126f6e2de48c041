/*
 * Builds audio uploads in memory as byte strings, from the inside out: encoded Opus packets are
 * wrapped into Ogg pages or WebM blocks, and those into whole files. The same OpusHead bytes serve
 * as the first Ogg packet and as a WebM track's private data. Ogg numbers are written
 * little-endian and EBML ones big-endian. The builders keep no state between calls, and most trust
 * their arguments to fit the field widths, so odd layouts can be made on purpose. The last two
 * functions wrap fields into a multipart form and read samples back from a WAV.
 */
#include "tests/support/audio_builders.hpp"

#include <opus/opus.h>

#include <cmath>
#include <stdexcept>

namespace strell_test_support::audio {

namespace {

void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// EBML ids already contain their length marker, so dropping the leading zero bytes is enough:
// 0x4282 gives 42 82 and 0xA3 a single byte. Zero bytes after the first non-zero one are kept.
std::string id_bytes(std::uint32_t id) {
    std::string out;
    bool started = false;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto b = static_cast<std::uint8_t>((id >> shift) & 0xFF);
        if (b != 0 || started) {
            out.push_back(static_cast<char>(b));
            started = true;
        }
    }
    return out;
}

// A lace size of EBML lacing: the value as a one- or two-byte EBML number.
std::string ebml_number(std::uint64_t v) {
    std::string out;
    // 127 would come out as 0xFF, which is reserved for an unknown size, so it takes two bytes, 40
    // 7F. Two bytes hold 14 bits, so the value must stay below 16383.
    if (v < 127) {
        out.push_back(static_cast<char>(0x80 | v));
    } else {
        out.push_back(static_cast<char>(0x40 | (v >> 8)));
        out.push_back(static_cast<char>(v & 0xFF));
    }
    return out;
}

// Writes the difference between two frame sizes, which must lie from -8191 to 8191. For example,
// -100 gives raw 8091, or 0x1F9B, written as 5F 9B.
std::string ebml_signed(std::int64_t v) {
    // Two bytes: the raw value is v plus 2^13 - 1.
    const std::uint64_t raw = static_cast<std::uint64_t>(v + 8191);
    std::string out;
    out.push_back(static_cast<char>(0x40 | (raw >> 8)));
    out.push_back(static_cast<char>(raw & 0xFF));
    return out;
}

}  // namespace

std::vector<std::string> opus_packets(std::size_t count, int channels, int frame_ms) {
    int error = OPUS_OK;
    OpusEncoder* enc = opus_encoder_create(48000, channels, OPUS_APPLICATION_AUDIO, &error);
    if (!enc || error != OPUS_OK) throw std::runtime_error("opus encoder");
    // Samples per channel at 48 kHz: 20 ms gives 960.
    const int frame = 48 * frame_ms;
    std::vector<opus_int16> pcm(static_cast<std::size_t>(frame * channels));
    std::vector<unsigned char> out(4000);
    std::vector<std::string> packets;
    // Runs on across packets, so the tone doesn't jump where one packet ends and the next begins.
    std::size_t t = 0;
    for (std::size_t p = 0; p < count; ++p) {
        for (int i = 0; i < frame; ++i, ++t)
            for (int c = 0; c < channels; ++c)
                pcm[static_cast<std::size_t>(i * channels + c)] =
                    static_cast<opus_int16>(8000 * std::sin(2 * 3.14159265358979 * 440.0 * static_cast<double>(t) / 48000.0));
        const int n = opus_encode(enc, pcm.data(), frame, out.data(), static_cast<opus_int32>(out.size()));
        if (n < 0) throw std::runtime_error("opus encode");
        packets.emplace_back(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
    }
    opus_encoder_destroy(enc);
    return packets;
}

std::string opus_head(std::uint8_t channels, std::uint16_t pre_skip, std::uint8_t mapping_family) {
    std::string h = "OpusHead";
    h.push_back(1);
    h.push_back(static_cast<char>(channels));
    put_le(h, pre_skip, 2);
    put_le(h, 48000, 4);
    put_le(h, 0, 2);
    h.push_back(static_cast<char>(mapping_family));
    if (mapping_family != 0) {
        h.push_back(1);  // streams
        // Coupled streams within the single stream: 0 for mono, 1 for stereo. The table after it
        // maps each channel to itself.
        h.push_back(static_cast<char>(channels - 1));
        for (std::uint8_t c = 0; c < channels; ++c) h.push_back(static_cast<char>(c));
    }
    return h;
}

std::string opus_tags() {
    std::string t = "OpusTags";
    // Must equal the length of the vendor string below; the closing 0 is the number of user
    // comments.
    put_le(t, 6, 4);
    t += "strell";
    put_le(t, 0, 4);
    return t;
}

// Granule position, sequence number and checksum are 0 on every page, so the result suits only
// readers that don't check them.
std::string ogg_page(std::uint32_t serial, std::uint8_t flags, const std::vector<std::uint8_t>& lacing,
                     const std::string& data) {
    std::string p = "OggS";
    p.push_back(0);
    p.push_back(static_cast<char>(flags));
    put_le(p, 0, 8);  // granule position
    put_le(p, serial, 4);
    put_le(p, 0, 4);  // sequence
    put_le(p, 0, 4);  // checksum
    // The segment count is one byte, which limits a page to 255 lacing values.
    p.push_back(static_cast<char>(lacing.size()));
    for (std::uint8_t l : lacing) p.push_back(static_cast<char>(l));
    return p + data;
}

std::string ogg_stream(std::uint32_t serial, const std::vector<std::string>& packets, std::size_t max_segments) {
    // Every lacing value with the bytes it carries.
    std::vector<std::pair<std::uint8_t, std::string>> segments;
    for (const std::string& packet : packets) {
        std::size_t at = 0;
        // A lacing value of 255 says the packet goes on, so a packet always ends with a smaller
        // one. 510 bytes give 255, 255, 0, and an empty packet gives a single 0.
        for (;;) {
            const std::size_t n = std::min<std::size_t>(255, packet.size() - at);
            segments.emplace_back(static_cast<std::uint8_t>(n), packet.substr(at, n));
            at += n;
            if (n < 255) break;
        }
    }
    std::string out;
    bool first = true;
    bool continued = false;
    // `max_segments` must be from 1 to 255, as 0 would never advance this loop.
    for (std::size_t i = 0; i < segments.size(); i += max_segments) {
        std::vector<std::uint8_t> lacing;
        std::string data;
        for (std::size_t j = i; j < segments.size() && j < i + max_segments; ++j) {
            lacing.push_back(segments[j].first);
            data += segments[j].second;
        }
        std::uint8_t flags = 0;
        // 0x02 marks the beginning of the stream, 0x01 a page that starts in the middle of a
        // packet.
        if (first) flags |= 0x02;
        if (continued) flags |= 0x01;
        out += ogg_page(serial, flags, lacing, data);
        // A page that ends on 255 has cut its last packet short, so the next page carries on with
        // it.
        continued = lacing.back() == 255;
        first = false;
    }
    return out;
}

std::string ogg_opus(const std::vector<std::string>& packets, std::uint8_t channels, std::uint16_t pre_skip,
                     std::uint32_t serial) {
    std::vector<std::string> all{opus_head(channels, pre_skip), opus_tags()};
    all.insert(all.end(), packets.begin(), packets.end());
    return ogg_stream(serial, all);
}

std::string ebml_element(std::uint32_t id, const std::string& body, bool unknown_size) {
    std::string out = id_bytes(id);
    // The marker of an eight-byte size, leaving 56 bits for the value: a 5-byte body gives 01, six
    // zero bytes and 05. All 56 bits set means the size is unknown.
    out.push_back(0x01);
    if (unknown_size) {
        out.append(7, static_cast<char>(0xFF));
    } else {
        for (int shift = 48; shift >= 0; shift -= 8) out.push_back(static_cast<char>((body.size() >> shift) & 0xFF));
    }
    return out + body;
}

std::string ebml_uint(std::uint32_t id, std::uint64_t value) {
    std::string bytes;
    // Big-endian in as few bytes as possible: 1,000,000 gives 0F 42 40. The body runs at least
    // once, so 0 still takes one byte.
    do {
        bytes.insert(bytes.begin(), static_cast<char>(value & 0xFF));
        value >>= 8;
    } while (value != 0);
    return ebml_element(id, bytes);
}

std::string ebml_header() { return ebml_element(0x1A45DFA3, ebml_element(0x4282, "webm")); }

std::string simple_block(std::uint64_t track, const std::vector<std::string>& frames, Lacing lacing) {
    std::string b;
    // The track number as a one-byte EBML number, so it must be below 127; track 1 gives 0x81.
    b.push_back(static_cast<char>(0x80 | track));
    b.push_back(0);
    b.push_back(0);  // timecode
    // 0x80 marks a keyframe; the lacing kind goes into the bits of 0x06.
    std::uint8_t flags = 0x80;
    switch (lacing) {
        case Lacing::None: break;
        case Lacing::Xiph: flags |= 0x02; break;
        case Lacing::Fixed: flags |= 0x04; break;
        case Lacing::Ebml: flags |= 0x06; break;
    }
    b.push_back(static_cast<char>(flags));
    if (lacing != Lacing::None) {
        // Stored as the count less one, so a laced block needs at least one frame.
        b.push_back(static_cast<char>(frames.size() - 1));
        // The last frame's size is left out, since it is whatever remains of the block. Fixed
        // lacing writes no sizes at all and relies on the frames being equally long.
        for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
            const std::size_t size = frames[i].size();
            if (lacing == Lacing::Xiph) {
                // 600 bytes give FF FF 5A; an exact multiple such as 510 still needs its closing
                // 00.
                b.append(size / 255, static_cast<char>(0xFF));
                b.push_back(static_cast<char>(size % 255));
            } else if (lacing == Lacing::Ebml) {
                // The first size is absolute and later ones are differences from the frame before:
                // sizes 300 and 200 give 41 2C, then 5F 9B.
                b += i == 0 ? ebml_number(size)
                            : ebml_signed(static_cast<std::int64_t>(size) - static_cast<std::int64_t>(frames[i - 1].size()));
            }
        }
    }
    for (const std::string& f : frames) b += f;
    return ebml_element(0xA3, b);
}

std::string track_entry(const WebmTrack& track) {
    std::string body = ebml_uint(0xD7, track.number) + ebml_uint(0x83, track.type) + ebml_element(0x86, track.codec);
    if (track.codec_private) body += ebml_element(0x63A2, *track.codec_private);
    if (track.channels) body += ebml_element(0xE1, ebml_uint(0x9F, *track.channels));
    return ebml_element(0xAE, body);
}

std::string webm_file(const std::vector<WebmTrack>& tracks, const std::vector<std::string>& packets,
                      WebmLayout layout) {
    std::string entries;
    for (const WebmTrack& t : tracks) entries += track_entry(t);
    std::string cluster = ebml_uint(0xE7, 0);  // Timecode
    const std::uint64_t track = tracks.empty() ? 1 : tracks.front().number;
    // Without lacing a block can hold only one frame; otherwise at least 1, so that the loop below
    // advances.
    const std::size_t per = layout.lacing == Lacing::None ? 1 : std::max<std::size_t>(1, layout.frames_per_block);
    for (std::size_t i = 0; i < packets.size(); i += per) {
        std::vector<std::string> frames(packets.begin() + static_cast<std::ptrdiff_t>(i),
                                        packets.begin() + static_cast<std::ptrdiff_t>(std::min(packets.size(), i + per)));
        // A single frame left over goes unlaced: five packets at two per block make two laced
        // blocks and a plain one.
        cluster += simple_block(track, frames, frames.size() == 1 ? Lacing::None : layout.lacing);
    }
    // 1,000,000 ns per tick makes timecodes count milliseconds. The Cluster comes last in the
    // Segment, so with unknown sizes both simply run to the end of the file.
    const std::string segment = ebml_element(0x1549A966, ebml_uint(0x2AD7B1, 1'000'000)) +  // Info
                                ebml_element(0x1654AE6B, entries) +
                                ebml_element(0x1F43B675, cluster, layout.unknown_sizes);
    return ebml_header() + ebml_element(0x18538067, segment, layout.unknown_sizes);
}

std::string webm_opus(const std::vector<std::string>& packets, std::uint8_t channels, std::uint16_t pre_skip,
                      WebmLayout layout) {
    WebmTrack t;
    t.channels = channels;
    t.codec_private = opus_head(channels, pre_skip);
    return webm_file({t}, packets, layout);
}

// Names and bodies go in unescaped, so `boundary` must not occur in a body. With no fields only
// the closing delimiter is written.
std::string form_body(const std::vector<FormField>& fields, const std::string& boundary) {
    std::string out;
    for (const FormField& f : fields) {
        out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + f.name + "\"";
        if (f.file_name) out += "; filename=\"" + *f.file_name + "\"";
        out += "\r\n";
        if (f.content_type) out += "Content-Type: " + *f.content_type + "\r\n";
        out += "\r\n" + f.body + "\r\n";
    }
    return out + "--" + boundary + "--\r\n";
}

std::vector<std::int16_t> wav_samples(const std::string& wav) {
    std::vector<std::int16_t> out;
    // Takes the 44-byte header for granted without reading it. A shorter input gives no samples,
    // and an odd last byte is dropped.
    for (std::size_t i = 44; i + 1 < wav.size(); i += 2)
        out.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(wav[i]) |
                                                static_cast<std::uint8_t>(wav[i + 1]) << 8));
    return out;
}

}  // namespace strell_test_support::audio
