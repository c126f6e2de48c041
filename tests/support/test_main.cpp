// The test programs' entry: GoogleTest and GoogleMock, with the waits of the
// library's log capture stretched by the machine's load like every other
// wait of the tests (tests/support/patience.hpp), and the process table
// narrowed to the test's own processes.

#include <gmock/gmock.h>

#include <unistd.h>

#include <csignal>

#include "core/log/capture.hpp"
#include "core/platform/process_lookup.hpp"
#include "tests/support/patience.hpp"

namespace {

std::chrono::milliseconds stretched(std::chrono::milliseconds limit) { return strell_test_support::patience(limit); }

}  // namespace

int main(int argc, char** argv) {
    // A write to a program of the test's that has ended fails and says so
    // instead of ending the whole program with every test after it.
    std::signal(SIGPIPE, SIG_IGN);
    strell_core::log::Capture::set_wait_stretch(&stretched);
    // The tools the tests look for in the process table are the ones they
    // start: a Claude Code or an OpenCode the developer runs is no answer.
    strell_core::platform::scope_process_lookups(static_cast<std::uint32_t>(::getpid()));
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
