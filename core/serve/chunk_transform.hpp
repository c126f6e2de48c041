#pragma once
// One layer of a relayed reply that needs no timer of its own: it is fed each
// piece of the layer below and appends what it passes on (nothing, the same
// bytes, or other bytes). The relay stacks these with its timed layers; each
// piece costs one call per layer, and no layer copies what it passes unchanged
// more than once.
//
// A layer is given a whole (non-streamed) answer the same way, in the pieces
// it arrives in; a layer that must see all of it keeps the pieces and writes
// its output at the end. Such a layer may also decide the reply's status: the
// relay holds the head of a translated whole answer until the body is done.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace strell_core::serve {

// The status of a whole reply whose translation had to become an error
// object (the answer was cut at its limit, or held no answer).
inline constexpr std::uint16_t kBrokenReplyStatus = 502;

class ChunkTransform {
public:
    virtual ~ChunkTransform() = default;
    // One piece of the layer below.
    virtual void chunk(std::string_view in, std::string& out) = 0;
    // The layer below ended normally: the last bytes, if any.
    virtual void end(std::string& out) = 0;
    // The layer below broke off: what the client should still see, if
    // anything. False: the break passes on after it and the client's reply
    // is cut. True: this layer has ended its own output cleanly, and the
    // layers above see a normal end.
    virtual bool error(std::string& out) {
        (void)out;
        return false;
    }
    // For a whole answer, asked once its end has passed: the status the
    // client gets in place of the destination's.
    virtual std::optional<std::uint16_t> status_override() const { return std::nullopt; }
    // True for a layer that passes every piece on as it came and only looks
    // at it: the relay shows it each piece (observe) and hands the bytes on
    // itself, without the copy chunk() would make.
    virtual bool passes_through() const { return false; }
    virtual void observe(std::string_view) {}
};

// The base of the layers that only look at the pieces (passes_through).
class WatchingTransform : public ChunkTransform {
public:
    void chunk(std::string_view in, std::string& out) final {
        observe(in);
        out.append(in);
    }
    bool passes_through() const final { return true; }
};

}  // namespace strell_core::serve
