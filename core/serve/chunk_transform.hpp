#pragma once
// One layer of a relayed reply that needs no timer of its own: it is fed each
// piece of the layer below and appends what it passes on (nothing, the same
// bytes, or other bytes). The relay stacks these with its timed layers; each
// piece costs one call per layer, and no layer copies what it passes unchanged
// more than once.
//
// A layer is given a whole (non-streamed) answer the same way, in the pieces
// it arrives in; a layer that must see all of it keeps the pieces and writes
// its output at the end.

#include <string>
#include <string_view>

namespace strell_core::serve {

class ChunkTransform {
public:
    virtual ~ChunkTransform() = default;
    // One piece of the layer below.
    virtual void chunk(std::string_view in, std::string& out) = 0;
    // The layer below ended normally: the last bytes, if any.
    virtual void end(std::string& out) = 0;
    // The layer below broke off: what the client should still see before the
    // reply is cut, if anything. The break itself passes on after it.
    virtual void error(std::string& out) { (void)out; }
};

}  // namespace strell_core::serve
