#include "core/serve/request.hpp"

#include <limits>

#include "core/settings/facts.hpp"
#include "core/base/text.hpp"
#include "core/runtime/recycled_frames.hpp"

namespace strell_core::serve {
using ReadOutcome = Expected<ReadBody, BodyReadError>;
}  // namespace strell_core::serve

STRELL_RECYCLED_FRAMES(strell_core::serve::ReadOutcome, const strell_core::serve::HeaderList&,
                       strell_core::serve::BodyStream&, strell_core::serve::BodyReadLimits);

namespace strell_core::serve {

namespace {

constexpr std::uint64_t kMib = 1048576;
constexpr std::size_t kReadPiece = 64 * 1024;
// What a declared length gets reserved at once; a longer body grows past it.
constexpr std::uint64_t kFirstRoom = 1024 * 1024;
// Below this much room left in its share, a read grows the share first.
constexpr std::uint64_t kLeastRoom = 4096;

std::uint64_t kib_rounded_up(std::uint64_t bytes) noexcept {
    const std::uint64_t kib = bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
    return kib == 0 ? 1 : kib;
}

}  // namespace

std::string body_error_text(BodyReadError error, std::optional<std::uint64_t> limit_bytes) {
    switch (error) {
        case BodyReadError::TooLarge:
            return "the request is larger than Tarnwick Strell takes (" +
                   std::to_string(limit_bytes.value_or(facts::max_request_bytes()) / kMib) + " MiB)";
        case BodyReadError::TimedOut: return "the request didn't arrive in time";
        case BodyReadError::Unreadable: return "the request couldn't be read";
        case BodyReadError::Busy: return "Tarnwick Strell is busy with other requests; try again in a moment";
    }
    return "the request couldn't be read";
}

std::uint16_t body_error_status(BodyReadError error) {
    switch (error) {
        case BodyReadError::TooLarge: return 413;
        case BodyReadError::TimedOut: return 408;
        case BodyReadError::Unreadable: return 400;
        case BodyReadError::Busy: return 503;
    }
    return 400;
}

bool BodyBudget::try_take(std::uint32_t kib) noexcept {
    if (closed_.load(std::memory_order_acquire)) return false;
    std::uint64_t free = free_.load(std::memory_order_acquire);
    do {
        if (free < kib) return false;
    } while (!free_.compare_exchange_weak(free, free - kib, std::memory_order_acq_rel));
    return true;
}

std::uint64_t body_budget_kib_for(std::uint64_t limit_bytes) noexcept {
    const std::uint64_t limit_kib = limit_bytes / 1024;
    const std::uint64_t four = limit_kib > std::numeric_limits<std::uint64_t>::max() / 4
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : limit_kib * 4;
    return four < kMinBodyBudgetKib ? kMinBodyBudgetKib : four;
}

std::shared_ptr<BodyBudget> body_budget() {
    static const std::shared_ptr<BodyBudget> budget =
        std::make_shared<BodyBudget>(body_budget_kib_for(facts::max_request_bytes()));
    return budget;
}

bool BodyBudgetPermit::grow_to(std::uint32_t kib) noexcept {
    if (kib <= kib_) return true;
    if (!budget_ || !budget_->try_take(kib - kib_)) return false;
    kib_ = kib;
    return true;
}

bool PermitRoom::take(std::size_t bytes) noexcept {
    const std::uint64_t kib = std::uint64_t{permit_.kib()} + bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
    return kib <= std::numeric_limits<std::uint32_t>::max() && permit_.grow_to(static_cast<std::uint32_t>(kib));
}

BodyBudgetPermit& BodyBudgetPermit::operator=(BodyBudgetPermit&& o) noexcept {
    if (this != &o) {
        release();
        budget_ = std::move(o.budget_);
        kib_ = o.kib_;
        o.kib_ = 0;
    }
    return *this;
}

void BodyBudgetPermit::release() noexcept {
    if (budget_ && kib_ != 0) budget_->give_back(kib_);
    budget_.reset();
    kib_ = 0;
}

std::optional<std::uint64_t> declared_length(const HeaderList& headers) {
    const auto raw = headers.text("content-length");
    if (!raw) return std::nullopt;
    std::string_view s = text::trim_ascii_space(*raw);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (kMax - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

namespace {

Expected<BodyBudgetPermit, BodyReadError> reserve_for(std::optional<std::uint64_t> size, std::uint64_t cap,
                                                      const std::shared_ptr<BodyBudget>& budget) {
    const std::uint64_t bytes = size && *size < cap ? *size : cap;
    const std::uint64_t kib = kib_rounded_up(bytes);
    if (kib > std::numeric_limits<std::uint32_t>::max()) return unexpected(BodyReadError::TooLarge);
    const auto share = static_cast<std::uint32_t>(kib);
    if (!budget || !budget->try_take(share)) return unexpected(BodyReadError::Busy);
    return BodyBudgetPermit(budget, share);
}

}  // namespace

Expected<BodyBudgetPermit, BodyReadError> reserve_body_budget(const HeaderList& headers, std::uint64_t cap,
                                                              const std::shared_ptr<BodyBudget>& budget) {
    return reserve_for(declared_length(headers), cap, budget);
}

boost::asio::awaitable<Expected<ReadBody, BodyReadError>> read_request_body(const HeaderList& headers,
                                                                            BodyStream& body,
                                                                            BodyReadLimits limits) {
    using Out = Expected<ReadBody, BodyReadError>;
    const std::uint64_t limit = limits.max_bytes ? *limits.max_bytes : facts::max_request_bytes();
    const std::optional<std::uint64_t> declared = declared_length(headers);
    const bool empty = body.known_empty() || (declared && *declared == 0);
    if (declared && *declared > limit) co_return Out(unexpected(BodyReadError::TooLarge));
    std::shared_ptr<BodyBudget> budget = limits.budget ? limits.budget : body_budget();
    // The first share is the first read's room; it grows as the bytes come.
    auto permit = reserve_for(declared, empty ? 0 : std::min<std::uint64_t>(limit, kReadPiece), budget);
    if (!permit) co_return Out(unexpected(permit.error()));
    body.limit_body(limit);

    ReadBody out{std::string(), std::move(*permit)};
    // One allocation for most bodies; its untouched room costs no memory.
    if (declared) out.bytes.reserve(static_cast<std::size_t>(std::min(*declared, kFirstRoom)) + 1);
    const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
    for (;;) {
        // One byte past the limit is enough to know it is too large; a
        // declared length needs no more room than what is still to come (the
        // room is zero-filled before each read).
        const std::uint64_t bound = empty ? 0 : declared ? std::min(limit, *declared) : limit;
        const std::uint64_t room = bound - std::min<std::uint64_t>(bound, out.bytes.size());
        std::size_t max = static_cast<std::size_t>(std::min<std::uint64_t>(room, kReadPiece - 1) + 1);
        // The share covers the bytes held and this read's room: a read takes
        // what room the share has left, and once that is nearly used up the
        // share grows, doubling where the budget allows it.
        const std::uint64_t held = std::uint64_t{out.permit.kib()} * 1024;
        const std::uint64_t left = held - std::min<std::uint64_t>(held, out.bytes.size());
        if (out.bytes.size() + max > held && left >= kLeastRoom) {
            max = static_cast<std::size_t>(left);
        } else if (out.bytes.size() + max > held) {
            const std::uint64_t need = kib_rounded_up(out.bytes.size() + max);
            const std::uint64_t doubled = std::max(need, std::min(kib_rounded_up(bound) + 1, 2 * std::uint64_t{out.permit.kib()}));
            if (doubled > std::numeric_limits<std::uint32_t>::max()) co_return Out(unexpected(BodyReadError::TooLarge));
            if (!out.permit.grow_to(static_cast<std::uint32_t>(doubled)) &&
                !out.permit.grow_to(static_cast<std::uint32_t>(need)))
                co_return Out(unexpected(BodyReadError::Busy));
        }
        std::optional<BodyStep> now = body.read_some_now(out.bytes, max);
        if (!now) now = co_await body.read_some(out.bytes, max, deadline);
        const BodyStep step = *now;
        if (step == BodyStep::End) break;
        if (step == BodyStep::Failed) co_return Out(unexpected(BodyReadError::Unreadable));
        if (step == BodyStep::TimedOut) co_return Out(unexpected(BodyReadError::TimedOut));
        if (step == BodyStep::TooLarge || out.bytes.size() > limit) co_return Out(unexpected(BodyReadError::TooLarge));
    }
    Out done(std::move(out));
    co_return done;
}

static_assert(runtime::frames_recycled(
    static_cast<boost::asio::awaitable<ReadOutcome> (*)(const HeaderList&, BodyStream&, BodyReadLimits)>(&read_request_body)));

boost::asio::awaitable<Expected<ReadBody, BodyReadError>> read_request_body(const HeaderList& headers,
                                                                            BodyStream& body) {
    // A named value: GCC 12 mishandles a braced temporary handed to a coroutine.
    BodyReadLimits limits;
    return read_request_body(headers, body, limits);
}

}  // namespace strell_core::serve
