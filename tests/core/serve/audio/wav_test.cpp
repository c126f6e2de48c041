// Opus packets to WAV through the real decoder.

#include "core/serve/audio/wav.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/audio_builders.hpp"

namespace {

namespace a = strell_core::serve::audio;
namespace b = strell_test_support::audio;

// Copies the bytes because the offset need not be aligned for a 32-bit read. They are taken in the
// machine's own order, which matches WAV on little-endian machines. The caller must leave four
// bytes from the offset on.
std::uint32_t u32_at(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

a::OpusStream stream_of(std::vector<std::string> packets, std::uint8_t channels = 1, std::uint16_t pre_skip = 0) {
    a::OpusStream s;
    for (std::string& p : packets) {
        s.joined.push_back(std::move(p));
        // Has to read from joined, since p was moved from on the line before.
        s.packets.push_back(s.joined.back());
    }
    s.channels = channels;
    s.pre_skip = pre_skip;
    return s;
}

// An Opus packet whose frame count is 0: the decoder refuses it.
const std::string kBadPacket("\x03\x00", 2);

TEST(OpusToWav, WritesA16kMonoWavWithItsLengths) {
    auto wav = a::opus_to_wav(stream_of(b::opus_packets(5)), "ogg-opus");
    ASSERT_TRUE(wav);
    ASSERT_EQ(wav->size(), 44u + 5 * 320 * 2);
    EXPECT_EQ(wav->substr(0, 4), "RIFF");
    // A RIFF length leaves out its own first 8 bytes. Five packets make 3,244 bytes in all, so
    // this field holds 3,236 and the data length further down 3,200.
    EXPECT_EQ(u32_at(*wav, 4), wav->size() - 8);
    EXPECT_EQ(wav->substr(8, 8), "WAVEfmt ");
    const std::string fmt("\x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0", 20);
    EXPECT_EQ(wav->substr(16, 20), fmt);
    EXPECT_EQ(wav->substr(36, 4), "data");
    EXPECT_EQ(u32_at(*wav, 40), wav->size() - 44);
    EXPECT_EQ(a::opus_wav_size(stream_of(b::opus_packets(5))), wav->size()) << "the room reserved for it";
}

TEST(OpusToWav, PreSkipDropsAThirdOfItsSamplesAndStereoIsMixedDown) {
    const auto packets = b::opus_packets(4);
    auto whole = a::opus_to_wav(stream_of(packets), "ogg-opus");
    auto skipped = a::opus_to_wav(stream_of(packets, 1, 312), "ogg-opus");
    ASSERT_TRUE(whole && skipped);
    const auto all = b::wav_samples(*whole);
    const auto rest = b::wav_samples(*skipped);
    // Pre-skip counts samples at 48 kHz while the output runs at 16 kHz, so 312 becomes 104.
    ASSERT_EQ(all.size(), rest.size() + 104);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), all.begin() + 104));

    auto stereo = a::opus_to_wav(stream_of(b::opus_packets(3, 2), 2), "webm-opus");
    ASSERT_TRUE(stereo);
    EXPECT_EQ(stereo->size(), 44u + 3 * 320 * 2);
    // The three results fit halving each side before adding: 50 - 50 is 0, and 16383 + 16383 is
    // 32766. Two samples at either limit therefore stay within 16 bits.
    EXPECT_EQ(a::mono_sample(100, -101), 0);
    EXPECT_EQ(a::mono_sample(32767, 32767), 32766);
    EXPECT_EQ(a::mono_sample(-32768, -32768), -32768);
}

TEST(OpusToWav, UndecodablePacketsAreConcealedUntilTheyAreMost) {
    const auto good = b::opus_packets(3);
    // Two bad packets of four are exactly half, which is still accepted; three of five below are
    // more than half and refuse the stream.
    auto half = a::opus_to_wav(stream_of({good[0], kBadPacket, good[1], kBadPacket}), "ogg-opus");
    ASSERT_TRUE(half);
    EXPECT_EQ(half->size(), 44u + 4 * 320 * 2);  // concealed at the last frame size
    auto most = a::opus_to_wav(stream_of({good[0], kBadPacket, good[1], kBadPacket, kBadPacket}), "ogg-opus");
    ASSERT_FALSE(most);
    EXPECT_EQ(most.error(), a::AudioRefusal::unreadable("most of its audio couldn't be decoded", "ogg-opus"));
}

TEST(OpusToWav, RefusesStreamsItCannotUse) {
    // The packets are sound mono ones, so the refusal rests on the channel count alone.
    auto three = a::opus_to_wav(stream_of(b::opus_packets(1), 3), "webm-opus");
    ASSERT_FALSE(three);
    EXPECT_EQ(three.error(), a::AudioRefusal::unsupported("Opus with more than two channels", "webm-opus"));
    auto empty = a::opus_to_wav(stream_of({}), "webm-opus");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), a::AudioRefusal::unreadable("it holds no audio", "webm-opus"));
}

TEST(OpusToWav, AnHourIsTakenAndAPacketMoreIsTooLong) {
    // Empty packets decode as 120 ms of concealment each: 30,000 make an hour.
    auto hour = a::opus_to_wav(stream_of(std::vector<std::string>(30'000)), "ogg-opus");
    ASSERT_TRUE(hour);
    // 3,600 seconds at 16,000 samples of 2 bytes make 115,200,000 bytes, plus the 44-byte header.
    // The limit itself is allowed; the next packet, 120 ms more, goes over it.
    EXPECT_EQ(hour->size(), 115'200'044u);
    auto longer = a::opus_to_wav(stream_of(std::vector<std::string>(30'001)), "ogg-opus");
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error(), a::AudioRefusal::too_long("ogg-opus"));
}

}  // namespace
