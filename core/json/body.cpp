#include "core/json/body.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>

#include "core/json/arena.hpp"
#include "core/json/node.hpp"

namespace strell_core::json {

namespace bjson = boost::json;

namespace body_detail {

// What stops a parse at a ceiling, or for want of room.
struct PastCeiling final : std::bad_alloc {
    const char* what() const noexcept override { return "past the body's ceiling"; }
};
struct NoRoomLeft final : std::bad_alloc {
    const char* what() const noexcept override { return "no room left for the body"; }
};

// The tree's arena: blocks from the heap handed out in order and let go all
// at once with the arena. While the parse runs the blocks stay under the
// ceiling, and each is counted with the room keeper.
class BodyArena final : public bjson::memory_resource {
public:
    // `self` is pointed at the arena, which the shared storage made of it
    // holds out of reach.
    BodyArena(std::size_t first_block, std::size_t next_blocks, std::size_t ceiling, RoomKeeper* room, BodyArena*& self)
        : first_(first_block), next_(next_blocks), ceiling_(ceiling), room_(room) {
        self = this;
    }
    ~BodyArena() override {
        while (blocks_) {
            Block* next = blocks_->next;
            ::operator delete(blocks_);
            blocks_ = next;
        }
    }
    BodyArena(const BodyArena&) = delete;
    BodyArena& operator=(const BodyArena&) = delete;

    // What is made of the tree later (translations, edits) is bounded by
    // the tree, not held to the parse's ceiling.
    void parse_done() noexcept {
        ceiling_ = std::numeric_limits<std::size_t>::max();
        room_ = nullptr;
    }

private:
    struct alignas(std::max_align_t) Block {
        Block* next;
    };

    void* do_allocate(std::size_t n, std::size_t align) override {
        if (void* p = take(n, align)) return p;
        const std::size_t size = std::max(blocks_ ? next_ : first_, sizeof(Block) + n + align);
        if (size > ceiling_ - std::min(spent_, ceiling_)) throw PastCeiling();
        if (room_ && !room_->take(size)) throw NoRoomLeft();
        auto* block = static_cast<Block*>(::operator new(size));
        block->next = blocks_;
        blocks_ = block;
        spent_ += size;
        at_ = reinterpret_cast<unsigned char*>(block + 1);
        left_ = size - sizeof(Block);
        return take(n, align);
    }
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const bjson::memory_resource& other) const noexcept override { return this == &other; }

    void* take(std::size_t n, std::size_t align) noexcept {
        void* p = at_;
        std::size_t left = left_;
        if (!at_ || !std::align(align, n, p, left)) return nullptr;
        at_ = static_cast<unsigned char*>(p) + n;
        left_ = left - n;
        return p;
    }

    Block* blocks_ = nullptr;
    unsigned char* at_ = nullptr;
    std::size_t left_ = 0;
    std::size_t spent_ = 0;
    const std::size_t first_, next_;
    std::size_t ceiling_;
    RoomKeeper* room_;
};

}  // namespace body_detail

}  // namespace strell_core::json

// Its values are let go all at once with it.
template <>
struct boost::json::is_deallocate_trivial<strell_core::json::body_detail::BodyArena> : std::true_type {};

namespace strell_core::json {

namespace {

using body_detail::BodyArena;
using body_detail::NoRoomLeft;
using body_detail::PastCeiling;

constexpr std::size_t kMib = 1024 * 1024;
// A body this small builds little whatever its shape: its tree fits the
// room that comes with its arena, one allocation in all.
constexpr std::size_t kSmallRoom = 768;
constexpr std::size_t kLeastBlock = 64 * 1024;

// The parser's working stack, from the heap, never past its ceiling.
class StackRoom final : public bjson::memory_resource {
public:
    explicit StackRoom(std::size_t ceiling) : left_(ceiling) {}

private:
    void* do_allocate(std::size_t n, std::size_t align) override {
        if (n > left_) throw PastCeiling();
        left_ -= n;
        return ::operator new(n, std::align_val_t(align));
    }
    void do_deallocate(void* p, std::size_t n, std::size_t align) override {
        left_ += n;
        ::operator delete(p, n, std::align_val_t(align));
    }
    bool do_is_equal(const bjson::memory_resource& other) const noexcept override { return this == &other; }

    std::size_t left_;
};

}  // namespace

BodyCeilings body_ceilings(std::size_t text_bytes) noexcept {
    const std::size_t cap = std::numeric_limits<std::size_t>::max() / 8;
    const std::size_t text = std::min(text_bytes, cap);
    return BodyCeilings{4 * text + kMib, text + kMib};
}

Expected<bjson::value, BodyParseError> parse_body(std::string_view text, RoomKeeper* room) {
    bjson::error_code ec;
    if (2 * text.size() <= kSmallRoom) {
        bjson::value small = bjson::parse(text, ec, bjson::make_shared_resource<RoomArena<kSmallRoom>>(), kBodyParseOptions);
        if (ec) return unexpected(BodyParseError::NotJson);
        return small;
    }
    const BodyCeilings ceilings = body_ceilings(text.size());
    // Most trees take about their text or twice it: a first block of that,
    // then smaller ones, so that what is counted is about what is used.
    const std::size_t first = std::min(2 * text.size(), text.size() + kMib);
    const std::size_t next = std::max(kLeastBlock, text.size() / 2);
    BodyArena* arena = nullptr;
    bjson::storage_ptr storage = bjson::make_shared_resource<BodyArena>(first, next, ceilings.tree, room, arena);
    StackRoom stack(ceilings.stack);
    unsigned char first_stack[BOOST_JSON_STACK_BUFFER_SIZE];
    bjson::parser parser(bjson::storage_ptr(&stack), kBodyParseOptions, first_stack);
    parser.reset(std::move(storage));
    try {
        parser.write(text.data(), text.size(), ec);
    } catch (const PastCeiling&) {
        return unexpected(BodyParseError::TooLarge);
    } catch (const NoRoomLeft&) {
        return unexpected(BodyParseError::NoRoom);
    }
    if (ec) return unexpected(BodyParseError::NotJson);
    arena->parse_done();
    return parser.release();
}

}  // namespace strell_core::json
