#pragma once
// Talking to a running agent from another process before, or instead of,
// starting one: ask it one thing under a time limit, turn its answer into a
// command outcome, bring its window forward, ask it to stop and wait until it
// has gone, and refuse to start a second agent.
//
// Each is one asynchronous call; program entry blocks on it with the
// runtime:  runtime::Runtime rt;  auto r = rt.block_on(refuse_second_agent());

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <iosfwd>
#include <string_view>

#include "core/daemon/ipc/client.hpp"
#include "core/daemon/ipc/messages.hpp"
#include "core/base/error.hpp"
#include "core/platform/local_socket.hpp"

namespace strell_core::daemon::agent_calls {

struct AgentCallSettings {
    // The agent's whole answer must come within these (SetServing and
    // SetModelSettings wait for their effect on the agent's side).
    std::chrono::milliseconds ask_limit{5'000};
    std::chrono::milliseconds ask_limit_long{10'000};
    // RemoveModel: the agent itself waits up to a minute for the engines to
    // let go of the model before it answers.
    std::chrono::milliseconds ask_limit_removal{65'000};
    // UpdateNow and UpdateApply: the agent answers once the check, or the
    // staging with its download and proof, has ended (at most ten minutes).
    std::chrono::milliseconds ask_limit_update{610'000};
    // stop_agent_and_wait: how long the agent may take to go, and how often
    // it is asked whether it has.
    std::chrono::milliseconds stop_deadline{20'000};
    std::chrono::milliseconds stop_poll{150};
    // refuse_second_agent: how long an answering agent is probed before the
    // refusal, each probe's own limit, and the pause between probes.
    std::chrono::milliseconds refuse_wait{5'000};
    std::chrono::milliseconds refuse_probe_limit{5'000};
    std::chrono::milliseconds refuse_pause{250};
    // The agent's pipe; from the environment unless a test sets it.
    platform::LocalSocketPath pipe = ipc::control_pipe_path();
};

inline constexpr std::string_view kNoAnswerInTime = "the agent didn't answer in time";
inline constexpr std::string_view kStillRunningWarning =
    "warning: agent still running after shutdown request; continuing\n";

// One request under its time limit; when the limit passes the call is dropped
// (which closes its connection) and the error is kNoAnswerInTime.
boost::asio::awaitable<Result<ipc::Reply>> ask_agent(ipc::Request request, AgentCallSettings settings = {});

// True for the failure of a call that found no agent: no pipe, or nobody
// accepting on it.
bool no_agent_listens(const CoreError& failure);

// What every command says when it finds no agent: "Tarnwick Strell isn't
// running; start it with `{}`", naming the step that works on this device:
// `tarnwick service start` when the start-at-login entry is there,
// `tarnwick service install` when it isn't, and the developer invocation of
// `run` in a developer build.
CoreError not_running_error();

// "unexpected reply from the agent: {}" with the reply's kind ("Status").
CoreError unexpected_reply_error(const ipc::Reply& reply);

// The command outcome of an ask_agent outcome: Ok succeeds; Err fails with
// its text; a call that found no agent with not_running_error(); another
// failed call with "agent not reachable: {}"; any other reply with
// unexpected_reply_error.
Result<void> ok_reply(const Result<ipc::Reply>& outcome);

// ok_reply, printing `success_text` and a line break to `out` on Ok.
Result<void> expect_ok_reply(const Result<ipc::Reply>& outcome, std::string_view success_text, std::ostream& out);

// True when an agent answered Status; it is then asked to show its window
// (the outcome of that is not looked at).
boost::asio::awaitable<bool> show_running_agent(AgentCallSettings settings = {});

// True when an agent gave any reply to Status.
boost::asio::awaitable<bool> agent_answers(AgentCallSettings settings = {});

// Asks the agent to shut down and waits until its pipe is gone (no socket, or
// nobody listening on it). An agent still there after the deadline only gets
// kStillRunningWarning written to `err`; the caller goes on.
boost::asio::awaitable<void> stop_agent_and_wait(std::ostream& err, AgentCallSettings settings = {});

// Success when no agent answers on the pipe; the already-running refusal when
// one keeps answering (or keeps the connection without answering, or breaks
// it mid-exchange) until the wait has passed. Probes are Status requests.
boost::asio::awaitable<Result<void>> refuse_second_agent(AgentCallSettings settings = {});

}  // namespace strell_core::daemon::agent_calls
