#pragma once
// What reading an audio upload yields: the Opus packets of a WebM or Ogg file,
// or the reason the upload can't be used. A refusal carries the label of what
// was being read ("WebM", "Ogg", "webm-opus", "ogg-opus") for the client's
// message.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace strell_core::serve::audio {

// The packets are views: into the upload, which the stream must not
// outlive, or into `joined` for a packet the file split (an Ogg packet
// carried across pages). Moving the stream keeps them valid; it can't be
// copied.
struct OpusStream {
    std::vector<std::string_view> packets;
    std::deque<std::string> joined;
    std::uint16_t pre_skip = 0;  // in 48 kHz samples
    std::uint8_t channels = 1;

    OpusStream() = default;
    OpusStream(OpusStream&&) = default;
    OpusStream& operator=(OpusStream&&) = default;
    OpusStream(const OpusStream&) = delete;
    OpusStream& operator=(const OpusStream&) = delete;
};

struct AudioRefusal {
    enum class Kind : std::uint8_t {
        Unsupported,  // `text` names the format (415)
        TooLong,      // over an hour (413)
        Unreadable,   // `text` says what is wrong (400)
    };
    Kind kind = Kind::Unreadable;
    std::string text;
    std::string label;

    static AudioRefusal unsupported(std::string what, std::string label) {
        return {Kind::Unsupported, std::move(what), std::move(label)};
    }
    static AudioRefusal too_long(std::string label) { return {Kind::TooLong, {}, std::move(label)}; }
    static AudioRefusal unreadable(std::string why, std::string label) {
        return {Kind::Unreadable, std::move(why), std::move(label)};
    }
    friend bool operator==(const AudioRefusal&, const AudioRefusal&) = default;
};

}  // namespace strell_core::serve::audio
