#pragma once
// One process-wide memory budget for request bodies held whole, counted in
// KiB: max(4 × the request body limit, 256 MiB). A reservation holds its KiB
// until it is dropped; taking never waits, so a busy agent refuses at once.
//
//   auto held = note_size_kib(body.size());
//   if (!held) ... held.error() == BodyRefusal::BudgetExhausted ...

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/result.hpp"

namespace strell_core::http {

enum class BodyRefusal : std::uint8_t {
    // The size in KiB does not fit in 32 bits.
    TooLarge,
    // Fewer KiB are free than the body needs.
    BudgetExhausted,
};

// KiB a body of `bytes` takes: rounded up, at least 1.
std::uint64_t body_kib(std::uint64_t bytes);

// The budget's size in KiB for a request body limit in bytes.
std::uint64_t body_budget_kib(std::uint64_t max_request_bytes);

class BodyBudget {
    struct State;

public:
    explicit BodyBudget(std::uint64_t kib);

    class Reservation {
    public:
        Reservation(Reservation&&) noexcept = default;
        Reservation& operator=(Reservation&&) noexcept;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation();
        std::uint32_t kib() const { return kib_; }

    private:
        friend class BodyBudget;
        Reservation(std::shared_ptr<State> st, std::uint32_t kib) : st_(std::move(st)), kib_(kib) {}
        void give_back();
        std::shared_ptr<State> st_;
        std::uint32_t kib_;
    };

    // Takes the body's KiB at once, or refuses without taking any.
    Expected<Reservation, BodyRefusal> reserve(std::uint64_t bytes) const;
    std::uint64_t available_kib() const;

private:
    std::shared_ptr<State> st_;
};

using BodyReservation = BodyBudget::Reservation;

// The process-wide budget, sized from max_request_bytes() on first use.
const BodyBudget& shared_body_budget();

// A reservation of a body's size against the process-wide budget.
Expected<BodyReservation, BodyRefusal> note_size_kib(std::uint64_t bytes);

}  // namespace strell_core::http
