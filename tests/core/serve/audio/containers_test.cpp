// The WebM and Ogg readers over files built byte by byte around real Opus
// packets.

#include "core/serve/audio/containers.hpp"

#include <gtest/gtest.h>

#include "tests/support/audio_builders.hpp"

namespace {

namespace a = strell_core::serve::audio;
namespace b = strell_test_support::audio;
using Kind = a::AudioRefusal::Kind;

// Built on the first call and then shared. Giving a reference matters below, where begin() and
// end() come from two separate calls and must belong to the same vector.
const std::vector<std::string>& few_packets() {
    static const std::vector<std::string> packets = b::opus_packets(5);
    return packets;
}

// The packets' bytes, to compare.
std::vector<std::string> texts(const a::OpusStream& s) { return {s.packets.begin(), s.packets.end()}; }

// Frames of different sizes, so that a wrong lace size shows.
std::vector<std::string> uneven_frames() {
    // Xiph lacing writes a size as bytes of 255 and a last one below it, so 300 becomes 255, 45
    // and 255 becomes 255, 0. Those two sizes catch a reader that stops at one byte or forgets the
    // closing 0.
    return {std::string(3, 'a'), std::string(300, 'b'), std::string(17, 'c'), std::string(255, 'd'),
            std::string(40, 'e')};
}

// A live recorder can't know how long a segment or cluster will be when it writes the start, so
// WebM lets both go without a size. The reader then has to find the end of a cluster from what
// follows it.
TEST(WebmReader, ReadsTheOpusTrackWithKnownOrUnknownSegmentAndClusterSizes) {
    for (bool unknown : {false, true}) {
        b::WebmLayout layout;
        layout.unknown_sizes = unknown;
        const std::string file = b::webm_opus(few_packets(), 2, 312, layout);
        auto stream = a::read_webm_opus(file);
        ASSERT_TRUE(stream) << unknown;
        EXPECT_EQ(texts(*stream), few_packets());
        EXPECT_EQ(stream->channels, 2);
        EXPECT_EQ(stream->pre_skip, 312);
    }
}

// The odd element comes after a complete file, so the packets themselves are fine. The upload is
// still refused, because nothing tells where an element without a size ends.
TEST(WebmReader, AnUnknownSizeOutsideSegmentAndClusterIsRefused) {
    const std::string file = b::webm_opus(few_packets()) + b::ebml_element(0x1C53BB6B, "", true);  // Cues
    auto stream = a::read_webm_opus(file);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(),
              a::AudioRefusal::unreadable("an element other than a segment or cluster has no size", "WebM"));
}

TEST(WebmReader, AFileCutInsideAClusterGivesTheFramesBeforeTheCut) {
    const std::string whole = b::webm_opus(few_packets());
    // Cut in the middle of the last block.
    const std::string cut = whole.substr(0, whole.size() - few_packets().back().size() / 2);
    auto stream = a::read_webm_opus(cut);
    ASSERT_TRUE(stream);
    // The last block still announces its full length but runs past the end of the file, so its
    // packet is left out whole instead of being given in half. The four packets before it are
    // kept.
    EXPECT_EQ(texts(*stream), std::vector<std::string>(few_packets().begin(), few_packets().end() - 1));
}

TEST(WebmReader, LacedBlocksGiveTheFramesOfUnlacedOnes) {
    const std::vector<std::string> frames = uneven_frames();
    // Read first as a baseline: when these same frames come through without lacing, a failure in
    // the loop below lies with the lace sizes.
    const std::string plain_file = b::webm_opus(frames);
    const auto plain = a::read_webm_opus(plain_file);
    ASSERT_TRUE(plain);
    EXPECT_EQ(texts(*plain), frames);
    for (b::Lacing lacing : {b::Lacing::Xiph, b::Lacing::Ebml}) {
        b::WebmLayout layout;
        layout.lacing = lacing;
        // Puts all five frames into one block. The lace then gives the sizes of the first four,
        // and the last frame takes what is left. EBML lacing writes the first size and then signed
        // differences: 3, +297, -283, +238, so both directions are tried.
        layout.frames_per_block = frames.size();
        const std::string file = b::webm_opus(frames, 1, 0, layout);
        auto laced = a::read_webm_opus(file);
        ASSERT_TRUE(laced) << static_cast<int>(lacing);
        EXPECT_EQ(texts(*laced), frames) << static_cast<int>(lacing);
    }
    // Fixed-size lacing holds frames of one size.
    const std::vector<std::string> same(4, std::string(61, 'f'));
    b::WebmLayout fixed;
    fixed.lacing = b::Lacing::Fixed;
    // This lacing stores no sizes at all: the reader divides the data by the frame count, here 244
    // bytes by 4, which gives 61.
    fixed.frames_per_block = same.size();
    const std::string fixed_file = b::webm_opus(same, 1, 0, fixed);
    auto laced = a::read_webm_opus(fixed_file);
    ASSERT_TRUE(laced);
    EXPECT_EQ(texts(*laced), same);
}

TEST(WebmReader, TracksDecideWhatIsReadOrRefused) {
    // The first value is the number that blocks use to name their track. The third is Matroska's
    // track type, 2 for audio and 1 for video; it isn't a channel count, which is why the Opus
    // track below still reads as one channel.
    b::WebmTrack vorbis{1, "A_VORBIS", 2, std::nullopt, std::nullopt};
    b::WebmTrack opus{2, "A_OPUS", 2, std::nullopt, std::nullopt};
    b::WebmTrack aac{1, "A_AAC/MPEG4/LC", 2, std::nullopt, std::nullopt};
    b::WebmTrack video{1, "V_VP9", 1, std::nullopt, std::nullopt};
    b::WebmTrack odd{1, "A_MS", 2, std::nullopt, std::nullopt};

    // An Opus track after a Vorbis one: its own frames, no CodecPrivate, so
    // pre-skip 0 and one channel.
    const std::string two = b::ebml_header() +
                            b::ebml_element(0x18538067, b::ebml_element(0x1654AE6B, b::track_entry(vorbis) +
                                                                                        b::track_entry(opus)) +
                                                            b::ebml_element(0x1F43B675, b::simple_block(1, {"vv"}) +
                                                                                            b::simple_block(2, {"oo"})));
    auto stream = a::read_webm_opus(two);
    ASSERT_TRUE(stream);
    // The two blocks hold different text, so a reader that took the first audio track, or mixed
    // the blocks of both, would show here.
    EXPECT_EQ(texts(*stream), std::vector<std::string>{"oo"});
    EXPECT_EQ(stream->pre_skip, 0);
    EXPECT_EQ(stream->channels, 1);

    struct Case {
        b::WebmTrack track;
        a::AudioRefusal refusal;
    };
    // A known codec is named in the refusal, and an audio codec without a name of its own gets the
    // general wording. A file with video alone is unreadable instead of unsupported, since there
    // is no audio to speak of.
    const Case cases[] = {
        {vorbis, a::AudioRefusal::unsupported("Vorbis in WebM", "WebM")},
        {aac, a::AudioRefusal::unsupported("AAC in WebM", "WebM")},
        {odd, a::AudioRefusal::unsupported("a WebM file without Opus audio", "WebM")},
        {video, a::AudioRefusal::unreadable("it holds no audio track", "WebM")},
    };
    for (const Case& c : cases) {
        const std::string file = b::webm_file({c.track}, {"xx"});
        auto refused = a::read_webm_opus(file);
        ASSERT_FALSE(refused) << c.track.codec;
        EXPECT_EQ(refused.error(), c.refusal) << c.track.codec;
    }
}

TEST(WebmReader, AMalformedBlockRefusesTheUpload) {
    // A block opens with its track number, two bytes of time and the flags, so it needs at least
    // four bytes and has two. The length is passed because the literal ends in a zero byte, which
    // would otherwise be lost.
    const std::string block = b::ebml_element(0xA3, std::string("\x81\x00", 2));  // no flags byte
    const std::string file = b::ebml_header() +
                             b::ebml_element(0x18538067, b::ebml_element(0x1654AE6B, b::track_entry({})) +
                                                             b::ebml_element(0x1F43B675, block));
    // Unlike the cut file above, this block lies whole within the file, so it counts as damage and
    // not as a recording that broke off.
    auto refused = a::read_webm_opus(file);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), a::AudioRefusal::unreadable("a block is malformed", "WebM"));
}

TEST(OggReader, ReadsTheOpusStreamAndAPacketAcrossPages) {
    const std::string file = b::ogg_opus(few_packets(), 2, 312);
    auto stream = a::read_ogg_opus(file);
    ASSERT_TRUE(stream);
    EXPECT_EQ(texts(*stream), few_packets());
    EXPECT_EQ(stream->channels, 2);
    EXPECT_EQ(stream->pre_skip, 312);

    // Two lacing values a page: the 600-byte packet spans two pages, and
    // the 300-byte one ends the page the next begins.
    const std::vector<std::string> packets{std::string(600, 'p'), "q", std::string(300, 'r'), "s"};
    // An Ogg Opus stream opens with a header packet and a tags packet. The reader must take both
    // off, so six packets go in and four come out.
    std::vector<std::string> all{b::opus_head(1, 0), b::opus_tags()};
    all.insert(all.end(), packets.begin(), packets.end());
    // 600 bytes lace as 255, 255, 90: the first two values fill a page, and the 90 shares the next
    // with "q". 300 laces as 255, 45 and fills a page exactly.
    const std::string split_file = b::ogg_stream(7, all, 2);
    auto split = a::read_ogg_opus(split_file);
    ASSERT_TRUE(split);
    EXPECT_EQ(texts(*split), packets);
    // The stream moved elsewhere still reads the same.
    const a::OpusStream moved = std::move(*split);
    // A packet that spans pages has a page header in the middle of its bytes in the file, so the
    // stream has to carry a joined copy. That copy must still be reachable after the move.
    EXPECT_EQ(texts(moved), packets);
}

TEST(OggReader, OtherStreamsArePassedOverOrNamed) {
    const std::string vorbis_head = std::string("\x01vorbis", 7) + std::string(23, '\0');
    // The literal is in two pieces because a hex escape takes in every hex digit after it, and the
    // F of FLAC is one.
    const std::string flac_head = std::string("\x7F" "FLAC", 5) + std::string(10, '\0');
    // A Vorbis stream first, the Opus one second: its pages interleave.
    const std::string mixed = b::ogg_stream(1, {vorbis_head}) + b::ogg_opus({"ab", "cd"}, 1, 0, 2) +
                              b::ogg_page(1, 0, {2}, "zz");
    auto stream = a::read_ogg_opus(mixed);
    ASSERT_TRUE(stream);
    // "zz" sits on a page of the first stream, after the Opus pages. Pages belong to a stream by
    // serial number, not by place, so it must not turn up as a packet.
    EXPECT_EQ(texts(*stream), (std::vector<std::string>{"ab", "cd"}));

    struct Case {
        std::string file;
        a::AudioRefusal refusal;
    };
    // The 27 added bytes are as long as a fixed Ogg page header, so they are judged as a page with
    // a wrong start and not as a cut one. The Opus header needs at least 19 bytes, and cutting it
    // to 18 leaves it one short.
    const Case cases[] = {
        {b::ogg_stream(1, {vorbis_head}), a::AudioRefusal::unsupported("Vorbis in Ogg", "Ogg")},
        {b::ogg_stream(1, {flac_head}), a::AudioRefusal::unsupported("FLAC in Ogg", "Ogg")},
        {b::ogg_stream(1, {"Speex   "}), a::AudioRefusal::unsupported("Speex in Ogg", "Ogg")},
        {b::ogg_stream(1, {"something"}), a::AudioRefusal::unsupported("an Ogg file without Opus audio", "Ogg")},
        {b::ogg_page(1, 0, {3}, "abc"), a::AudioRefusal::unreadable("it holds no audio", "Ogg")},
        {b::ogg_opus({"ab"}) + std::string(27, 'x'),
         a::AudioRefusal::unreadable("a page doesn't start where the last one ended", "Ogg")},
        {b::ogg_stream(1, {b::opus_head(2, 0, 1), b::opus_tags(), "ab"}),
         a::AudioRefusal::unsupported("Opus with more than two channels", "Ogg")},
        {b::ogg_stream(1, {b::opus_head(1, 0).substr(0, 18), b::opus_tags(), "ab"}),
         a::AudioRefusal::unreadable("its Opus header is missing or short", "Ogg")},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto refused = a::read_ogg_opus(cases[i].file);
        ASSERT_FALSE(refused) << i;
        EXPECT_EQ(refused.error(), cases[i].refusal) << i;
    }
}

}  // namespace
