#pragma once
// The command line's calls to a running agent over the pipe: time limits for
// tests on a quiet machine (quick) and limits a loaded machine never reaches
// (roomy).

#include "core/daemon/ipc/agent_calls.hpp"
#include "core/daemon/agent.hpp"
#include "core/runtime/spawn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>

#include "tests/core/daemon/ipc/pipe_harness.hpp"
#include "tests/support/scoped_env.hpp"

namespace ipc_test {

namespace calls = strell_core::daemon::agent_calls;
using Clock = std::chrono::steady_clock;

inline calls::AgentCallSettings quick() {
    calls::AgentCallSettings s;
    s.ask_limit = 200ms;
    s.ask_limit_long = 400ms;
    s.ask_limit_removal = 700ms;
    s.stop_deadline = 300ms;
    s.stop_poll = 20ms;
    s.refuse_wait = 300ms;
    s.refuse_probe_limit = 300ms;
    s.refuse_pause = 25ms;
    return s;
}

// For an agent that answers: short pauses, but limits a loaded machine never
// reaches, so only a call that waits for nothing passes them.
inline calls::AgentCallSettings roomy() {
    calls::AgentCallSettings s = quick();
    s.ask_limit = 10s;
    s.ask_limit_long = 10s;
    s.ask_limit_removal = 10s;
    s.stop_deadline = 10s;
    s.refuse_probe_limit = 10s;
    return s;
}

}  // namespace ipc_test
