#pragma once
// A stand-in for the running agent on its control pipe, for tests of the
// programs that ask it (the command line above all). It listens where this
// process's environment puts the pipe ($XDG_RUNTIME_DIR), reads each
// connection's request line and answers as the test scripts it, or holds the
// connection without a word. Every request is kept for the test to look at.
//
//   AgentStandIn agent([](const ipc::Request& r) -> std::optional<ipc::Reply> {
//       if (std::holds_alternative<ipc::request::UpdateNow>(r)) return ipc::reply::Ok{};
//       return std::nullopt;  // silent
//   });
//   ... agent.requests() ...
//
// It runs on a thread of its own; the socket goes when it is destroyed.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/daemon/ipc/messages.hpp"

namespace strell_test_support {

class AgentStandIn {
public:
    // The reply to one request, or nothing to keep the connection open and
    // silent until the stand-in is destroyed.
    using Answer = std::function<std::optional<strell_core::daemon::ipc::Reply>(
        const strell_core::daemon::ipc::Request&)>;

    explicit AgentStandIn(Answer answer);
    ~AgentStandIn();
    AgentStandIn(const AgentStandIn&) = delete;
    AgentStandIn& operator=(const AgentStandIn&) = delete;

    // The requests read so far, in the order they came.
    std::vector<strell_core::daemon::ipc::Request> requests() const;

    // Answers every request with `reply`.
    static Answer always(strell_core::daemon::ipc::Reply reply);

private:
    struct State;
    std::unique_ptr<State> st_;
};

}  // namespace strell_test_support
