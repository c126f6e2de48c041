#pragma once
// Waiting in tests for something another thread or process brings about.

#include <chrono>
#include <thread>

namespace strell_test_support {

// Polls `holds` every `every` until it is true or `limit` has passed; one
// last look after the limit decides then.
template <class F>
bool eventually(F&& holds, std::chrono::steady_clock::duration limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (holds()) return true;
        std::this_thread::sleep_for(every);
    }
    return holds();
}

}  // namespace strell_test_support
