/*
 * Counts request body memory in KiB in one atomic counter that reservations draw from and refill.
 * reserve takes the KiB, and the Reservation returns them when destroyed or assigned over. Each
 * Reservation shares ownership of the counter, so it may outlive its BodyBudget.
 */
#include "core/http/body_budget.hpp"

#include <limits>

#include "core/facts.hpp"

namespace strell_core::http {

struct BodyBudget::State {
    std::atomic<std::uint64_t> free_kib;
    explicit State(std::uint64_t kib) : free_kib(kib) {}
};

std::uint64_t body_kib(std::uint64_t bytes) {
    // Adding 1023 before dividing could overflow; the remainder test can't. 1025 bytes give 2.
    std::uint64_t kib = bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
    return kib == 0 ? 1 : kib;
}

std::uint64_t body_budget_kib(std::uint64_t max_request_bytes) {
    constexpr std::uint64_t kFloor = 256ull * 1024 * 1024;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Saturates instead of wrapping. A 10 MiB limit gives 40 MiB, so the floor wins: 262144 KiB.
    std::uint64_t four = max_request_bytes > max / 4 ? max : max_request_bytes * 4;
    return (four > kFloor ? four : kFloor) / 1024;
}

BodyBudget::BodyBudget(std::uint64_t kib) : st_(std::make_shared<State>(kib)) {}

BodyBudget::Reservation& BodyBudget::Reservation::operator=(Reservation&& o) noexcept {
    if (this != &o) {
        // The old KiB go back before the new state overwrites them; the moved-from side has a null
        // st_ and returns nothing.
        give_back();
        st_ = std::move(o.st_);
        kib_ = o.kib_;
    }
    return *this;
}

BodyBudget::Reservation::~Reservation() { give_back(); }

void BodyBudget::Reservation::give_back() {
    if (st_) st_->free_kib.fetch_add(kib_, std::memory_order_acq_rel);
    st_.reset();
}

Expected<BodyReservation, BodyRefusal> BodyBudget::reserve(std::uint64_t bytes) const {
    const std::uint64_t kib = body_kib(bytes);
    if (kib > std::numeric_limits<std::uint32_t>::max()) return unexpected(BodyRefusal::TooLarge);
    std::uint64_t free = st_->free_kib.load(std::memory_order_acquire);
    do {
        // A failed exchange reloads free, so this test runs again on the fresh value and the
        // subtraction never wraps.
        if (free < kib) return unexpected(BodyRefusal::BudgetExhausted);
    } while (!st_->free_kib.compare_exchange_weak(free, free - kib, std::memory_order_acq_rel));
    return Reservation(st_, static_cast<std::uint32_t>(kib));
}

std::uint64_t BodyBudget::available_kib() const { return st_->free_kib.load(std::memory_order_acquire); }

const BodyBudget& shared_body_budget() {
    // Built once, even under concurrent first calls; later changes to the limit don't resize it.
    static const BodyBudget budget(body_budget_kib(facts::max_request_bytes()));
    return budget;
}

Expected<BodyReservation, BodyRefusal> note_size_kib(std::uint64_t bytes) {
    // A body too large is refused before the budget is made.
    if (body_kib(bytes) > std::numeric_limits<std::uint32_t>::max()) return unexpected(BodyRefusal::TooLarge);
    return shared_body_budget().reserve(bytes);
}

}  // namespace strell_core::http
