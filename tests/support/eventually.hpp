#pragma once
// Waiting in tests for something another thread or process brings about.

#include <chrono>
#include <thread>

#include "tests/support/patience.hpp"

namespace strell_test_support {

// Polls `holds` every `every` until it is true or `limit` (as it holds on an
// idle machine, stretched by the load: see patience.hpp) has passed; one last
// look after the limit decides then.
template <class F>
bool eventually(F&& holds, std::chrono::steady_clock::duration limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
    const Deadline deadline(limit);
    while (!deadline.passed()) {
        if (holds()) return true;
        std::this_thread::sleep_for(every);
    }
    return holds();
}

}  // namespace strell_test_support
