#pragma once
// Reading a request body whole, under three bounds: the body size limit
// (TARNWICK_MAX_REQUEST_MIB), a deadline, and a share of one process-wide
// memory budget for request bodies. The share grows with the bytes as they
// come, so a body that is slow to arrive holds no more of the budget than it
// has sent; a request whose share cannot grow at once is refused as busy,
// never queued, so bodies held in memory across all connections stay near
// four times the size limit.
//
//   auto body = co_await read_request_body(request.headers, *request.body);
//   if (!body) return error_reply(anthropic, body_error_status(body.error()),
//                                 body_error_text(body.error()), origin);
//   // body->bytes; body->permit is held while the bytes are in use

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/json/room.hpp"
#include "core/serve/message.hpp"

namespace strell_core::serve {

inline constexpr std::chrono::seconds kBodyDeadline{120};
// The budget is four times the body limit at its first use, at least this.
inline constexpr std::uint64_t kMinBodyBudgetKib = 256 * 1024;

enum class BodyReadError : std::uint8_t {
    TooLarge = 0,    // over the limit (declared or received), or a share too big to count
    TimedOut = 1,    // the whole body did not arrive in time
    Unreadable = 2,  // the body stream failed
    Busy = 3,        // the memory budget has too little room left
};

// A body whose JSON would build more than its size allows (many tiny
// values), refused 413 by the handlers that take it apart.
inline constexpr std::string_view kTooManyValuesText =
    "the request's JSON is made of more values than Tarnwick Strell reads in a request of its size";

// The words the client is told; TooLarge names the limit in MiB (`limit_bytes`,
// else TARNWICK_MAX_REQUEST_MIB as it reads now).
std::string body_error_text(BodyReadError error, std::optional<std::uint64_t> limit_bytes = std::nullopt);
// The status callers reply with: 413, 408, 400, 503.
std::uint16_t body_error_status(BodyReadError error);

// A counting budget in KiB. Taking is all or nothing and never waits.
class BodyBudget {
public:
    explicit BodyBudget(std::uint64_t kib) : free_(kib) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    bool try_take(std::uint32_t kib) noexcept;
    void give_back(std::uint32_t kib) noexcept { free_.fetch_add(kib, std::memory_order_acq_rel); }
    // Refuses every later take.
    void close() noexcept { closed_.store(true, std::memory_order_release); }
    std::uint64_t available() const noexcept { return free_.load(std::memory_order_acquire); }

private:
    std::atomic<std::uint64_t> free_;
    std::atomic<bool> closed_{false};
};

// The process's budget, made at its first use: four times the body limit in
// force then, at least 256 MiB, in whole KiB. A later change of the limit
// leaves it as it is.
std::shared_ptr<BodyBudget> body_budget();
// The size body_budget() is made with under this body limit.
std::uint64_t body_budget_kib_for(std::uint64_t limit_bytes) noexcept;

// A share of a budget, given back when dropped.
class BodyBudgetPermit {
public:
    BodyBudgetPermit() = default;
    BodyBudgetPermit(std::shared_ptr<BodyBudget> budget, std::uint32_t kib) : budget_(std::move(budget)), kib_(kib) {}
    BodyBudgetPermit(BodyBudgetPermit&& o) noexcept : budget_(std::move(o.budget_)), kib_(o.kib_) { o.kib_ = 0; }
    BodyBudgetPermit& operator=(BodyBudgetPermit&& o) noexcept;
    BodyBudgetPermit(const BodyBudgetPermit&) = delete;
    BodyBudgetPermit& operator=(const BodyBudgetPermit&) = delete;
    ~BodyBudgetPermit() { release(); }

    std::uint32_t kib() const noexcept { return kib_; }
    // Takes what the share lacks of `kib` from the budget; false when the
    // budget has too little left (the share stays as it was).
    bool grow_to(std::uint32_t kib) noexcept;
    void release() noexcept;

private:
    std::shared_ptr<BodyBudget> budget_;
    std::uint32_t kib_ = 0;
};

// What a parse builds of a body, counted in the body's share as it is made.
class PermitRoom final : public json::RoomKeeper {
public:
    explicit PermitRoom(BodyBudgetPermit& permit) : permit_(permit) {}
    bool take(std::size_t bytes) noexcept override;

private:
    BodyBudgetPermit& permit_;
};

// The first content-length when it is header text and, trimmed, an unsigned
// decimal number (one leading "+" allowed); none otherwise.
std::optional<std::uint64_t> declared_length(const HeaderList& headers);

// Takes the share for a body: the declared length capped at `cap` (the cap
// alone without a usable length), in KiB rounded up, at least 1.
Expected<BodyBudgetPermit, BodyReadError> reserve_body_budget(const HeaderList& headers, std::uint64_t cap,
                                                              const std::shared_ptr<BodyBudget>& budget);

struct ReadBody {
    std::string bytes;
    BodyBudgetPermit permit;
};

struct BodyReadLimits {
    std::shared_ptr<BodyBudget> budget;  // null: the process's budget
    std::chrono::steady_clock::duration deadline = kBodyDeadline;
    // The body limit in bytes; none: TARNWICK_MAX_REQUEST_MIB as it reads now.
    std::optional<std::uint64_t> max_bytes;
};

// The whole body with its share of the budget, which starts at one read's
// room (1 KiB for an empty body, the declared length when smaller) and grows
// as the bytes come. A declared length over the limit is refused before a
// byte is read; a body growing past it stops at once. Every failure gives the
// share back.
boost::asio::awaitable<Expected<ReadBody, BodyReadError>> read_request_body(const HeaderList& headers,
                                                                            BodyStream& body,
                                                                            BodyReadLimits limits);
// The same with the process's budget and the usual deadline.
boost::asio::awaitable<Expected<ReadBody, BodyReadError>> read_request_body(const HeaderList& headers,
                                                                            BodyStream& body);

}  // namespace strell_core::serve
