// What a router sends over a tcp/ link: batches, each after its u16
// little-endian length. Every transport message of each batch is read, each
// frame's network messages, and fragments are reassembled on their channel
// the way the session does; a reassembled message never holds more than
// the limit. The first byte chooses the fragment markers and the limit.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/transport/zenoh/codec.hpp"
#include "core/transport/zenoh/reassembly.hpp"

namespace zenoh = strell_core::transport::zenoh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool markers = data[0] & 1;
    const std::size_t limit = (data[0] & 2) ? 64 : std::size_t{16} << 20;
    const std::uint64_t mask = zenoh::sn_mask(data[0] >> 2);
    std::span<const std::uint8_t> stream(data + 1, size - 1);
    zenoh::Reassembly channels[2];
    while (stream.size() >= 2) {
        const std::size_t length = std::min<std::size_t>(stream[0] | (stream[1] << 8), stream.size() - 2);
        const auto batch = stream.subspan(2, length);
        stream = stream.subspan(2 + length);
        auto decoded = zenoh::decode_batch(batch);
        for (auto& message : decoded.messages) {
            if (auto* frame = std::get_if<zenoh::Frame>(&message)) {
                auto& ch = channels[frame->reliable ? 1 : 0];
                if (ch.accept_sn(frame->sn, mask)) ch.frame_seen();
            } else if (auto* fragment = std::get_if<zenoh::Fragment>(&message)) {
                auto& ch = channels[fragment->reliable ? 1 : 0];
                if (!ch.accept_sn(fragment->sn, mask)) continue;
                zenoh::Bytes whole;
                const auto step = ch.take(*fragment, markers, limit, whole);
                if (ch.buffered() > limit) std::abort();
                if (step.kind != zenoh::Reassembly::Step::Kind::whole) continue;
                if (whole.size() > limit) std::abort();
                std::vector<zenoh::NetworkMessage> out;
                std::optional<std::uint8_t> unknown;
                std::string error;
                (void)zenoh::decode_network_messages(whole, out, unknown, error);
            }
        }
        if (!decoded.error.empty()) break;  // the session drops the link here
    }
    return 0;
}
