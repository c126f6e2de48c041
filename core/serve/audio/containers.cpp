/*
 * Walks the bytes of a WebM or Ogg upload from front to back and picks out the Opus packets, as
 * views into the upload where a packet lies in one piece. The WebM reader gathers track records
 * and block frames side by side, and pairs them by track number once the walk ends. The Ogg reader
 * settles on the first stream that opens with an Opus header, follows its serial number from page
 * to page and cuts the pages into packets by their lacing tables. parse_opus_head then adds the
 * channels and pre-skip; a WebM track without private codec data uses its own channel count
 * instead.
 */
#include "core/serve/audio/containers.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/platform/process.hpp"

namespace strell_core::serve::audio {

namespace {

constexpr const char* kWebm = "WebM";
constexpr const char* kOgg = "Ogg";
constexpr const char* kMalformedBlock = "a block is malformed";

// The index isn't checked, so callers compare lengths first. The cast matters where char is
// signed: 0xFF would otherwise widen to -1.
std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// An EBML number at `pos`: its value (marker bit kept or dropped), its
// length, and whether every value bit is one (an unknown size).
struct EbmlNumber {
    std::uint64_t value = 0;
    std::size_t length = 0;
    bool all_ones = false;
};

// The leading zero bits of the first byte give the length: 0x40 0x02 has its marker at the second
// bit, so it is two bytes long with value 2. Element IDs are compared with the marker kept (0xA3
// stays 0xA3); sizes and track numbers drop it.
std::optional<EbmlNumber> read_ebml(std::string_view s, std::size_t pos, bool keep_marker) {
    if (pos >= s.size()) return std::nullopt;
    const std::uint8_t first = byte_at(s, pos);
    // A zero byte has no marker bit at which the loop below could stop.
    if (first == 0) return std::nullopt;
    std::size_t length = 1;
    while ((first & (0x80u >> (length - 1))) == 0) ++length;
    if (pos + length > s.size()) return std::nullopt;
    const std::uint8_t marker = static_cast<std::uint8_t>(0x80u >> (length - 1));
    EbmlNumber n;
    n.length = length;
    std::uint64_t value = keep_marker ? first : (first & static_cast<std::uint8_t>(marker - 1));
    // In an eight-byte number the marker is 0x01, so the first byte has no value bits and this
    // starts as true; the other seven bytes decide.
    bool ones = (first & static_cast<std::uint8_t>(marker - 1)) == static_cast<std::uint8_t>(marker - 1);
    for (std::size_t i = 1; i < length; ++i) {
        value = (value << 8) | byte_at(s, pos + i);
        ones = ones && byte_at(s, pos + i) == 0xFF;
    }
    n.value = value;
    n.all_ones = ones;
    return n;
}

// Bytes after the eighth are ignored, and an empty value gives 0. The bytes 01 02 give 258.
std::uint64_t big_endian(std::string_view s) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < s.size() && i < 8; ++i) v = (v << 8) | byte_at(s, i);
    return v;
}

// Filled piece by piece as the walk meets the track's child elements. The defaults stand where an
// element is absent: not audio, one channel.
struct TrackRecord {
    bool audio = false;
    std::string codec;
    std::string codec_private;
    std::uint64_t number = 0;
    std::uint8_t channels = 1;
};

// Frames of several tracks can be mixed in the file, so the track number stays with the bytes
// until the walk is over.
struct Frame {
    std::uint64_t track = 0;
    std::string_view bytes;
};

// The frames of one Block or SimpleBlock, appended to `frames`; false when
// the block is malformed.
bool read_block(std::string_view block, std::vector<Frame>& frames) {
    if (block.empty() || byte_at(block, 0) == 0) return false;
    const auto track = read_ebml(block, 0, false);
    // Two timecode bytes and one flags byte follow the track number, which makes the 3. The
    // timecode is skipped: packets keep the order of the file.
    if (!track || block.size() < track->length + 3) return false;
    std::size_t pos = track->length + 2;
    const std::uint8_t flags = byte_at(block, pos++);
    // Bits 1 and 2 choose the lacing: 0 none, 1 Xiph, 2 fixed size, 3 EBML. Flags of 0x06 give 3.
    const unsigned lacing = (flags >> 1) & 3u;
    if (lacing == 0) {
        frames.push_back(Frame{track->value, block.substr(pos)});
        return true;
    }
    if (pos >= block.size()) return false;
    // The byte holds one less than the number of frames, and the last frame's size isn't stored. A
    // byte of 2 means three frames and two sizes; the third frame takes the rest of the block.
    const std::size_t count = static_cast<std::size_t>(byte_at(block, pos++)) + 1;
    std::vector<std::uint64_t> sizes;
    sizes.reserve(count);
    if (lacing == 1) {
        for (std::size_t i = 0; i + 1 < count; ++i) {
            std::uint64_t size = 0;
            for (;;) {
                if (pos >= block.size()) return false;
                const std::uint8_t b = byte_at(block, pos++);
                // Bytes are added up until one is below 255: 255, 255, 10 is a size of 520.
                size += b;
                if (b < 255) break;
            }
            sizes.push_back(size);
        }
    } else if (lacing == 2) {
        // Everything after the flags byte but the count byte, shared evenly.
        const std::uint64_t each = (block.size() - (track->length + 3) - 1) / count;
        // A block of 305 bytes with a one-byte track number and three frames gives (305 - 4 - 1) /
        // 3 = 100.
        for (std::size_t i = 0; i + 1 < count; ++i) sizes.push_back(each);
    } else {
        std::int64_t previous = 0;
        for (std::size_t i = 0; i + 1 < count; ++i) {
            const auto raw = read_ebml(block, pos, false);
            if (!raw) return false;
            pos += raw->length;
            std::int64_t size = 0;
            if (i == 0) {
                if (raw->value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
                size = static_cast<std::int64_t>(raw->value);
            } else {
                // Later sizes are stored as differences, shifted by a bias so that they can be
                // negative. One-byte numbers have bias 63: after a frame of 100 bytes, the byte
                // 0xB9 has value 57, and 100 + (57 - 63) is 94.
                const std::int64_t bias = (std::int64_t{1} << (7 * raw->length - 1)) - 1;
                size = previous + (static_cast<std::int64_t>(raw->value) - bias);
            }
            if (size < 0) return false;
            sizes.push_back(static_cast<std::uint64_t>(size));
            previous = size;
        }
    }
    for (std::uint64_t size : sizes) {
        // `pos` never passes the end of the block, so the subtraction can't wrap, while adding a
        // huge size to `pos` could.
        if (size > block.size() - pos) return false;
        frames.push_back(Frame{track->value, block.substr(pos, static_cast<std::size_t>(size))});
        pos += static_cast<std::size_t>(size);
    }
    frames.push_back(Frame{track->value, block.substr(pos)});
    return true;
}

// Trailing zero bytes are padding, and would make the comparison with "A_OPUS" fail.
std::string codec_text(std::string_view raw) {
    std::string text = platform::utf8_lossy(raw);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

// The size is tested first because substr throws when `pos` lies past the end.
bool starts_with_at(std::string_view s, std::size_t pos, std::string_view prefix) {
    return s.size() >= pos + prefix.size() && s.substr(pos, prefix.size()) == prefix;
}

// The caller makes sure that four bytes exist at `pos`.
std::uint32_t little_u32(std::string_view s, std::size_t pos) {
    return static_cast<std::uint32_t>(byte_at(s, pos)) | static_cast<std::uint32_t>(byte_at(s, pos + 1)) << 8 |
           static_cast<std::uint32_t>(byte_at(s, pos + 2)) << 16 | static_cast<std::uint32_t>(byte_at(s, pos + 3)) << 24;
}

}  // namespace

// The packets in `stream` pass through unchanged. Numbers are little-endian: pre-skip bytes 0x38
// 0x01 are 312.
Expected<OpusStream, AudioRefusal> parse_opus_head(std::string_view head, OpusStream stream, std::string label) {
    if (head.size() < 19 || head.substr(0, 8) != "OpusHead")
        return unexpected(AudioRefusal::unreadable("its Opus header is missing or short", std::move(label)));
    // Byte 18 is the channel mapping family; family 0 covers mono and stereo.
    if (byte_at(head, 18) != 0)
        return unexpected(AudioRefusal::unsupported("Opus with more than two channels", std::move(label)));
    stream.channels = byte_at(head, 9);
    stream.pre_skip = static_cast<std::uint16_t>(byte_at(head, 10) | byte_at(head, 11) << 8);
    return stream;
}

// The element tree is read as one flat run. A container listed in the switch is entered by moving
// to its first child and its size is ignored, so a segment or cluster of unknown size can be read.
// Other elements are passed whole by their size.
Expected<OpusStream, AudioRefusal> read_webm_opus(std::string_view bytes) {
    std::vector<TrackRecord> tracks;
    std::vector<Frame> frames;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const auto id = read_ebml(bytes, pos, true);
        if (!id) break;
        const auto size = read_ebml(bytes, pos + id->length, false);
        if (!size) break;
        const std::size_t body = pos + id->length + size->length;
        switch (id->value) {
            case 0xAE:  // TrackEntry
                // The child elements that follow are stored in this newest record until the next
                // TrackEntry.
                tracks.emplace_back();
                [[fallthrough]];
            case 0x18538067:  // Segment
            case 0x1654AE6B:  // Tracks
            case 0x1F43B675:  // Cluster
            case 0xA0:        // BlockGroup
            case 0xE1:        // Audio
                pos = body;
                continue;
            default:
                break;
        }
        // Must come before the length test: an unknown size also has a number, and a one-byte
        // 0xFF, which reads as 127, could pass for a real length.
        if (size->all_ones)
            return unexpected(AudioRefusal::unreadable("an element other than a segment or cluster has no size", kWebm));
        if (size->value > bytes.size() - body) break;
        const std::string_view value = bytes.substr(body, static_cast<std::size_t>(size->value));
        pos = body + value.size();
        // Block and SimpleBlock share one layout. A malformed one refuses the whole file, unlike a
        // file that is cut short.
        if (id->value == 0xA1 || id->value == 0xA3) {
            if (!read_block(value, frames)) return unexpected(AudioRefusal::unreadable(kMalformedBlock, kWebm));
            continue;
        }
        if (tracks.empty()) continue;
        TrackRecord& track = tracks.back();
        switch (id->value) {
            case 0x83: track.audio = big_endian(value) == 2; break;
            case 0x86: track.codec = codec_text(value); break;
            case 0x9F: {
                const std::uint64_t channels = big_endian(value);
                // A plain cast would turn 256 channels into 0.
                track.channels = channels > 255 ? std::uint8_t{255} : static_cast<std::uint8_t>(channels);
                break;
            }
            case 0xD7: track.number = big_endian(value); break;
            case 0x63A2: track.codec_private = std::string(value); break;
            default: break;
        }
    }

    // Kept so that a refusal can name the codec. An Opus track is taken even when audio of another
    // codec comes before it.
    const TrackRecord* first_audio = nullptr;
    for (const TrackRecord& track : tracks) {
        if (!track.audio) continue;
        if (!first_audio) first_audio = &track;
        if (track.codec != "A_OPUS") continue;
        OpusStream out;
        for (const Frame& f : frames)
            if (f.track == track.number) out.packets.push_back(f.bytes);
        // The private data of an Opus track is an OpusHead. Without it the pre-skip keeps its
        // default.
        if (!track.codec_private.empty()) return parse_opus_head(track.codec_private, std::move(out), kWebm);
        out.channels = track.channels;
        return out;
    }
    if (!first_audio) return unexpected(AudioRefusal::unreadable("it holds no audio track", kWebm));
    const std::string& codec = first_audio->codec;
    if (codec == "A_VORBIS") return unexpected(AudioRefusal::unsupported("Vorbis in WebM", kWebm));
    if (codec.size() >= 5 && codec.rfind("A_AAC", 0) == 0)
        return unexpected(AudioRefusal::unsupported("AAC in WebM", kWebm));
    return unexpected(AudioRefusal::unsupported("a WebM file without Opus audio", kWebm));
}

Expected<OpusStream, AudioRefusal> read_ogg_opus(std::string_view bytes) {
    std::optional<std::uint32_t> serial;
    std::optional<std::string> noted;
    // Every packet of the stream, the two headers first. A packet lies in
    // one page, and is taken as a view of it, unless its last lace of a page
    // is 255: then it goes on in the next page, and is joined in `carried`
    // (never empty while a packet is carried: that lace alone holds 255 bytes).
    OpusStream stream;
    std::string carried;
    std::size_t pos = 0;
    // 27 bytes come before a page's lacing table. `pos` never passes the end, so the subtraction
    // can't wrap.
    while (bytes.size() - pos >= 27) {
        if (bytes.substr(pos, 4) != "OggS")
            return unexpected(AudioRefusal::unreadable("a page doesn't start where the last one ended", kOgg));
        const std::size_t segments = byte_at(bytes, pos + 26);
        const std::size_t table = pos + 27;
        if (segments > bytes.size() - table) break;
        std::size_t data_size = 0;
        for (std::size_t i = 0; i < segments; ++i) data_size += byte_at(bytes, table + i);
        const std::size_t data = table + segments;
        if (data_size > bytes.size() - data) break;
        const std::string_view page = bytes.substr(data, data_size);
        const std::uint32_t page_serial = little_u32(bytes, pos + 14);
        const bool first_page = (byte_at(bytes, pos + 5) & 0x02) != 0;
        pos = data + data_size;

        if (!serial) {
            // Streams are told apart by their first pages, so other pages are passed over until
            // the Opus stream is found.
            if (!first_page) continue;
            if (page.size() >= 8 && page.substr(0, 8) == "OpusHead") {
                serial = page_serial;
            } else {
                // The first foreign stream is the one named, and only if no Opus stream turns up
                // later.
                if (!noted) {
                    if (page.size() >= 7 && byte_at(page, 0) == 0x01 && starts_with_at(page, 1, "vorbis"))
                        noted = "Vorbis in Ogg";
                    else if (page.size() >= 5 && byte_at(page, 0) == 0x7F && starts_with_at(page, 1, "FLAC"))
                        noted = "FLAC in Ogg";
                    else if (page.size() >= 5 && starts_with_at(page, 0, "Speex"))
                        noted = "Speex in Ogg";
                    else
                        noted = "an Ogg file without Opus audio";
                }
                continue;
            }
        } else if (page_serial != *serial) {
            continue;
        }
        // `from` is where the open packet begins in the page, `at` the end of the laces read so
        // far. Laces 255, 10, 40 give packets of 265 and 40 bytes; 255, 0 gives one of exactly
        // 255.
        std::size_t from = 0, at = 0;
        for (std::size_t i = 0; i < segments; ++i) {
            const std::size_t lace = byte_at(bytes, table + i);
            at += lace;
            if (lace == 255) continue;
            const std::string_view part = page.substr(from, at - from);
            if (!carried.empty()) {
                carried.append(part);
                stream.joined.push_back(std::move(carried));
                // The view is taken after the move, from the string that stays with the stream,
                // not from `carried`.
                stream.packets.push_back(stream.joined.back());
                // A moved-from string has no specified content, and the test for a carried packet
                // relies on it being empty.
                carried.clear();
            } else {
                stream.packets.push_back(part);
            }
            from = at;
        }
        if (from < at) carried.append(page.substr(from, at - from));
    }
    // A packet left unfinished at the end (in `carried`) is dropped.

    if (serial) {
        // Taken before the erase below removes its entry; with no packets, the empty text makes
        // parse_opus_head refuse.
        const std::string_view head = stream.packets.empty() ? std::string_view() : stream.packets.front();
        // Drops the identification and comment headers, or fewer when the file ends before them.
        stream.packets.erase(stream.packets.begin(), stream.packets.begin() + std::min<std::size_t>(2, stream.packets.size()));
        return parse_opus_head(head, std::move(stream), kOgg);
    }
    if (noted) return unexpected(AudioRefusal::unsupported(std::move(*noted), kOgg));
    return unexpected(AudioRefusal::unreadable("it holds no audio", kOgg));
}

}  // namespace strell_core::serve::audio
