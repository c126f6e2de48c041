#pragma once
// Audio uploads for tests and benchmarks: Opus packets from libopus's
// encoder, and Ogg and WebM files built byte by byte around them, with the
// knobs the readers must cope with (pages that split a packet, unknown
// element sizes, the three kinds of block lacing).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace strell_test_support::audio {

// `count` packets of a 440 Hz tone, `frame_ms` (2.5 to 120) each, encoded at
// 48 kHz.
std::vector<std::string> opus_packets(std::size_t count, int channels = 1, int frame_ms = 20);

// An OpusHead identification header (19 bytes for mapping family 0).
std::string opus_head(std::uint8_t channels, std::uint16_t pre_skip, std::uint8_t mapping_family = 0);
std::string opus_tags();

// ---- Ogg ----

// One page: the capture pattern, the header-type flags, the serial, the
// segment table and the data; the checksum is left 0.
std::string ogg_page(std::uint32_t serial, std::uint8_t flags, const std::vector<std::uint8_t>& lacing,
                     const std::string& data);

// The packets of one logical stream laced into pages of at most
// `max_segments` lacing values each (a packet runs on to the next page when
// a page fills up); the first page is marked as the stream's beginning.
std::string ogg_stream(std::uint32_t serial, const std::vector<std::string>& packets, std::size_t max_segments = 255);

// A whole Ogg Opus file: head, tags, then the audio packets.
std::string ogg_opus(const std::vector<std::string>& packets, std::uint8_t channels = 1, std::uint16_t pre_skip = 0,
                     std::uint32_t serial = 0x5157);

// ---- WebM ----

// An element with its size written in eight bytes, or as unknown.
std::string ebml_element(std::uint32_t id, const std::string& body, bool unknown_size = false);
std::string ebml_uint(std::uint32_t id, std::uint64_t value);
std::string ebml_header();

enum class Lacing { None, Xiph, Fixed, Ebml };

// One SimpleBlock of the frames; with no lacing, exactly one frame.
std::string simple_block(std::uint64_t track, const std::vector<std::string>& frames, Lacing lacing = Lacing::None);

struct WebmTrack {
    std::uint64_t number = 1;
    std::string codec = "A_OPUS";
    std::uint64_t type = 2;  // audio
    std::optional<std::uint64_t> channels;
    std::optional<std::string> codec_private;
};

std::string track_entry(const WebmTrack& track);

struct WebmLayout {
    bool unknown_sizes = false;  // Segment and Cluster
    Lacing lacing = Lacing::None;
    std::size_t frames_per_block = 1;
};

// EBML header, then a Segment with Tracks and one Cluster holding the
// tracks' blocks: `packets` on `tracks[0]`.
std::string webm_file(const std::vector<WebmTrack>& tracks, const std::vector<std::string>& packets,
                      WebmLayout layout = {});
// One Opus track with its OpusHead as CodecPrivate.
std::string webm_opus(const std::vector<std::string>& packets, std::uint8_t channels = 1, std::uint16_t pre_skip = 0,
                      WebmLayout layout = {});

// ---- forms ----

struct FormField {
    FormField(std::string field, std::string bytes, std::optional<std::string> file = std::nullopt,
              std::optional<std::string> type = std::nullopt)
        : name(std::move(field)), body(std::move(bytes)), file_name(std::move(file)), content_type(std::move(type)) {}
    std::string name;
    std::string body;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
};

// A multipart/form-data body under `boundary`.
std::string form_body(const std::vector<FormField>& fields, const std::string& boundary);

// The samples of a 16-bit mono WAV after its 44-byte header.
std::vector<std::int16_t> wav_samples(const std::string& wav);

}  // namespace strell_test_support::audio
