#pragma once
// A counting semaphore for async tasks. Waiters are served first come first
// served; a permit returns when its Permit is destroyed.
//
//   Semaphore limit(512);
//   auto permit = co_await limit.acquire();      // waits while none is free
//   if (auto p = limit.try_acquire()) { ... }    // never waits
//
// Copies of a Semaphore share the permits.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace strell_core::runtime {

class Semaphore {
    struct State;

public:
    explicit Semaphore(std::size_t permits);

    // One permit; movable, returned to the semaphore on destruction.
    class Permit {
    public:
        Permit(Permit&& o) noexcept = default;
        Permit& operator=(Permit&& o) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit();

        // Returns the permit now; the Permit then holds nothing.
        void release();
        bool holds() const noexcept { return st_ != nullptr; }

    private:
        friend class Semaphore;
        explicit Permit(std::shared_ptr<State> st) noexcept : st_(std::move(st)) {}
        std::shared_ptr<State> st_;
    };

    // Waits for a permit; a cancelled wait takes none.
    boost::asio::awaitable<Permit> acquire() const;
    std::optional<Permit> try_acquire() const;
    // Permits free now.
    std::size_t available() const;

private:
    std::shared_ptr<State> st_;
};

}  // namespace strell_core::runtime
