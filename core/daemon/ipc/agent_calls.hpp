#pragma once
// Talking to a running agent from another process before, or instead of,
// starting one: ask it one thing under a time limit, turn its answer into a
// command outcome, bring its window forward, ask it to stop and wait until it
// has gone, and refuse to start a second agent.
//
// Each is one asynchronous call; program entry blocks on it with the
// runtime:  runtime::Runtime rt;  auto r = rt.block_on(refuse_second_agent());

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "core/daemon/ipc/client.hpp"
#include "core/daemon/ipc/messages.hpp"
#include "core/base/error.hpp"
#include "core/platform/local_socket.hpp"
#include "core/runtime/bounded.hpp"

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
    // Told once a wait on the agent has lasted `notice_after`: what it waits
    // for ("the agent to answer") and how long it waits at most. The command
    // line says so on its error stream; unset, nobody is told.
    std::function<void(std::string_view what, std::chrono::milliseconds limit)> on_long_wait;
    std::chrono::milliseconds notice_after{1'000};
    // Shared by one command's calls: set once one of them ran out of time,
    // so that what the command only tells the agent afterwards (that the
    // apps' settings changed) keeps nobody waiting again for an agent that
    // doesn't answer. None: each call on its own.
    std::shared_ptr<std::atomic<bool>> silent;
};

inline constexpr std::string_view kNoAnswerInTime = "the agent didn't answer in time";
inline constexpr std::string_view kStillRunningWarning =
    "warning: agent still running after shutdown request; continuing\n";

// What a wait on the answer to `request` waits for, as a note says it:
// "the agent to answer", "the agent to check for an update".
std::string_view waiting_for(const ipc::Request& request);

// `op`, telling settings.on_long_wait (when set) once it has lasted
// settings.notice_after that it waits for `what` at most `limit`. The
// operation runs as a task of its own (runtime::noting_slowness): it must
// write nothing to the streams the note goes to.
template <class T>
boost::asio::awaitable<T> noting_long_wait(const AgentCallSettings& settings, std::string what,
                                           std::chrono::milliseconds limit, boost::asio::awaitable<T> op) {
    if (!settings.on_long_wait) co_return co_await std::move(op);
    auto tell = [&settings, &what, limit] { settings.on_long_wait(what, limit); };
    std::string task = "wait for the agent";
    auto noted = runtime::noting_slowness(std::move(task), std::move(op), settings.notice_after, tell);
    co_return co_await std::move(noted);
}

// One request under its time limit; when the limit passes the call is dropped
// (which closes its connection) and the error is kNoAnswerInTime. A wait
// that lasts is told as waiting for `what` (waiting_for's text when empty).
boost::asio::awaitable<Result<ipc::Reply>> ask_agent(ipc::Request request, AgentCallSettings settings = {},
                                                     std::string what = {});

// True once a call made with these settings' `silent` ran out of time.
bool agent_went_silent(const AgentCallSettings& settings);

// True for the failure of a call that found no agent: no pipe, or nobody
// accepting on it.
bool no_agent_listens(const CoreError& failure);

// The command that starts the agent on this device: `tarnwick service
// start` when the start-at-login entry is there, `tarnwick service install`
// when it isn't, and the developer invocation of `run` in a developer build.
std::string agent_start_invocation();

// What every command says when it finds no agent: "Tarnwick Strell isn't
// running; start it with `{}`", with agent_start_invocation().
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
// nobody listening on it), the request and every look within the deadline;
// a wait that lasts is told as one wait ("the agent to stop"). An agent
// still there after the deadline only gets kStillRunningWarning written to
// `err`; the caller goes on.
boost::asio::awaitable<void> stop_agent_and_wait(std::ostream& err, AgentCallSettings settings = {});

// Success when no agent answers on the pipe; the already-running refusal when
// one keeps answering (or keeps the connection without answering, or breaks
// it mid-exchange) until the wait has passed. Probes are Status requests.
boost::asio::awaitable<Result<void>> refuse_second_agent(AgentCallSettings settings = {});

}  // namespace strell_core::daemon::agent_calls
