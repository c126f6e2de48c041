#include "core/daemon/ipc/agent_calls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ostream>

#include "core/daemon/ipc/server.hpp"
#include "core/platform/app_identity.hpp"
#include "core/platform/service.hpp"

namespace strell_core::daemon::agent_calls {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    boost::system::error_code ignored;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// The call, or nothing when `limit` passed first (the call is then dropped).
// Raced on a strand of its own, so that the call and its timer never run on
// two threads at once.
asio::awaitable<std::optional<Result<ipc::Reply>>> call_within(ipc::Request request,
                                                                platform::LocalSocketPath pipe,
                                                                std::chrono::milliseconds limit) {
    auto race = [](ipc::Request request, platform::LocalSocketPath pipe,
                   std::chrono::milliseconds limit) -> asio::awaitable<std::optional<Result<ipc::Reply>>> {
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto r = co_await (ipc::ipc_call(std::move(request), std::move(pipe)) ||
                           timer.async_wait(asio::use_awaitable));
        if (r.index() != 0) co_return std::nullopt;
        co_return std::move(std::get<0>(r));
    };
    // Each step is a named value of its own: GCC 12 mishandles class
    // temporaries that live across a co_await (see request_of below).
    const auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto raced = race(std::move(request), std::move(pipe), limit);
    auto call = asio::co_spawn(strand, std::move(raced), asio::use_awaitable);
    co_return co_await std::move(call);
}

// The request as a value of its own. GCC 12 mishandles class temporaries
// that live across a co_await (they are destroyed from a stale copy), so
// coroutines here never pass one straight into an awaited call.
template <class R>
ipc::Request request_of() {
    return ipc::Request(R{});
}

bool asks_about_update(const ipc::Request& r) {
    return std::holds_alternative<ipc::request::UpdateNow>(r) || std::holds_alternative<ipc::request::UpdateApply>(r);
}

bool waits_for_effect(const ipc::Request& r) {
    return std::holds_alternative<ipc::request::SetServing>(r) ||
           std::holds_alternative<ipc::request::SetModelSettings>(r);
}

// What each kind of request waits for; one overload per kind, so that a new
// kind without its words doesn't compile.
std::string_view words_for(const ipc::request::Status&) { return "the agent to answer"; }
std::string_view words_for(const ipc::request::UpdateNow&) { return "the agent to check for an update"; }
std::string_view words_for(const ipc::request::UpdateApply&) {
    return "the agent to check for an update and stage it";
}
std::string_view words_for(const ipc::request::Reload&) { return "the agent to take the new registration"; }
std::string_view words_for(const ipc::request::Shutdown&) { return "the agent to stop"; }
std::string_view words_for(const ipc::request::SetServing&) { return "the agent to change what it serves"; }
std::string_view words_for(const ipc::request::SetModelSettings&) { return "the agent to take the model's settings"; }
std::string_view words_for(const ipc::request::RemoveModel&) { return "the agent to remove the model"; }
std::string_view words_for(const ipc::request::ConnectChanged&) {
    return "the agent to take the change of the apps' settings";
}
std::string_view words_for(const ipc::request::AppChanges&) {
    return "the agent to take the change of the apps' settings";
}
std::string_view words_for(const ipc::request::LoadModel&) { return "the agent to load the model"; }
std::string_view words_for(const ipc::request::ShowWindow&) { return "the agent to show its window"; }
std::string_view words_for(const ipc::request::Ping&) { return "the agent to answer"; }

std::chrono::milliseconds limit_for(const ipc::Request& request, const AgentCallSettings& settings) {
    return std::holds_alternative<ipc::request::RemoveModel>(request) ? settings.ask_limit_removal
           : asks_about_update(request)                                 ? settings.ask_limit_update
           : waits_for_effect(request)                                  ? settings.ask_limit_long
                                                                        : settings.ask_limit;
}

}  // namespace

std::string_view waiting_for(const ipc::Request& request) {
    return std::visit([](const auto& r) { return words_for(r); }, request);
}

asio::awaitable<Result<ipc::Reply>> ask_agent(ipc::Request request, AgentCallSettings settings, std::string what) {
    // An update's answer may take minutes to come, so the agent is first
    // asked whether it answers at all: a hung agent is given up within the
    // ordinary limit, not the update's.
    if (asks_about_update(request)) {
        ipc::Request ping = ipc::request::Ping();
        auto pinged = co_await ask_agent(std::move(ping), settings);
        if (!pinged) co_return unexpected(std::move(pinged).error());
        if (!ipc::loop_answered(*pinged)) {
            if (settings.silent) settings.silent->store(true);
            co_return unexpected(CoreError::other(std::string(kNoAnswerInTime)));
        }
    }
    const auto limit = limit_for(request, settings);
    if (what.empty()) what = std::string(waiting_for(request));
    auto call = call_within(std::move(request), settings.pipe, limit);
    auto outcome = co_await noting_long_wait(settings, std::move(what), limit, std::move(call));
    if (!outcome) {
        if (settings.silent) settings.silent->store(true);
        co_return unexpected(CoreError::other(std::string(kNoAnswerInTime)));
    }
    co_return std::move(*outcome);
}

bool agent_went_silent(const AgentCallSettings& settings) { return settings.silent && settings.silent->load(); }

bool no_agent_listens(const CoreError& failure) {
    if (failure.kind() != CoreError::Kind::Io) return false;
    const auto& ec = failure.io_code();
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::connection_refused;
}

std::string agent_start_invocation() {
    const std::string_view step = platform::developer_build()         ? "run"
                                  : platform::logon_entry_present() ? "service start"
                                                                    : "service install";
    return platform::program_invocation(step);
}

CoreError not_running_error() {
    return CoreError::other(std::string(platform::kProductName) + " isn't running; start it with `" +
                            agent_start_invocation() + "`");
}

CoreError unexpected_reply_error(const ipc::Reply& reply) {
    return CoreError::other("unexpected reply from the agent: " + std::string(ipc::reply_name(reply)));
}

Result<void> ok_reply(const Result<ipc::Reply>& outcome) {
    if (!outcome) {
        if (no_agent_listens(outcome.error())) return unexpected(not_running_error());
        return unexpected(CoreError::other("agent not reachable: " + outcome.error().to_string()));
    }
    const ipc::Reply& reply = *outcome;
    if (std::holds_alternative<ipc::reply::Ok>(reply)) return {};
    if (const auto* e = std::get_if<ipc::reply::Err>(&reply)) return unexpected(CoreError::other(e->text));
    return unexpected(unexpected_reply_error(reply));
}

Result<void> expect_ok_reply(const Result<ipc::Reply>& outcome, std::string_view success_text, std::ostream& out) {
    auto ok = ok_reply(outcome);
    if (ok) out << success_text << '\n';
    return ok;
}

asio::awaitable<bool> show_running_agent(AgentCallSettings settings) {
    auto answered = co_await ask_agent(request_of<ipc::request::Status>(), settings);
    if (!answered) co_return false;
    // The agent brings its own window forward; nothing here needs to allow it.
    auto shown = co_await ask_agent(request_of<ipc::request::ShowWindow>(), settings);
    (void)shown;
    co_return true;
}

asio::awaitable<bool> agent_answers(AgentCallSettings settings) {
    auto answered = co_await ask_agent(request_of<ipc::request::Status>(), settings);
    co_return answered.has_value();
}

namespace {

// The stop request and the looks until the pipe has gone, each within what
// is left of the deadline; true once it has gone. Writes nothing: it runs
// while a note of the wait may be written.
asio::awaitable<bool> stop_within_deadline(AgentCallSettings settings) {
    // The wait is told as one; its calls say nothing of their own.
    settings.on_long_wait = nullptr;
    const auto deadline = Clock::now() + settings.stop_deadline;
    const auto left = [&deadline] {
        return std::max(std::chrono::milliseconds(1),
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    };
    const auto within = [&] {
        AgentCallSettings s = settings;
        s.ask_limit = std::min(settings.ask_limit, left());
        return s;
    };
    auto asked = co_await ask_agent(request_of<ipc::request::Shutdown>(), within());
    (void)asked;
    for (;;) {
        if (Clock::now() >= deadline) co_return false;
        auto probe = co_await ask_agent(request_of<ipc::request::Status>(), within());
        if (!probe && no_agent_listens(probe.error())) co_return true;
        co_await pause(std::min(settings.stop_poll, left()));
    }
}

}  // namespace

asio::awaitable<void> stop_agent_and_wait(std::ostream& err, AgentCallSettings settings) {
    auto stopping = stop_within_deadline(settings);
    const bool gone = co_await noting_long_wait(settings, "the agent to stop", settings.stop_deadline, std::move(stopping));
    if (!gone) err << kStillRunningWarning << std::flush;
}

asio::awaitable<Result<void>> refuse_second_agent(AgentCallSettings settings) {
    const auto deadline = Clock::now() + settings.refuse_wait;
    for (;;) {
        auto probe =
            co_await call_within(request_of<ipc::request::Status>(), settings.pipe, settings.refuse_probe_limit);
        // A probe that ran out of time, got any reply, or whose reply could
        // not be read finds an agent; so does a connection broken
        // mid-exchange (an agent going away). Any other failure finds none.
        bool present = true;
        if (probe && !*probe) {
            const CoreError& e = probe->error();
            if (e.kind() == CoreError::Kind::Io) present = ipc::is_closing_connection_error(e);
            else present = e.kind() == CoreError::Kind::Json;
        }
        if (!present) co_return Result<void>{};
        if (Clock::now() >= deadline) co_return unexpected(ipc::already_running_error());
        co_await pause(settings.refuse_pause);
    }
}

}  // namespace strell_core::daemon::agent_calls
