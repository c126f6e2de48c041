/*
 * Serves one client of the control pipe, a request line at a time, until the stream, an error or
 * the stop ends it. Each line is parsed and goes to an act_on overload chosen by the request's
 * type, which answers from the published status or sends a local request over the channel to the
 * main loop. Where the outcome matters, that request carries the sending end of a one-shot slot,
 * and the handler waits on the other end, and for some changes on the status too, against a timer.
 * The next line is read only after the reply is written, so replies keep the requests' order.
 */
#include "core/daemon/ipc/connection.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

#include "core/daemon/ipc/lines.hpp"
#include "core/runtime/unless_cancelled.hpp"
#include "core/base/text.hpp"

namespace strell_core::daemon::ipc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using Clock = std::chrono::steady_clock;

// The line, or nothing when the connection is to end without a reply.
asio::awaitable<std::optional<std::string>> read_request_line(LineReader& reader, std::chrono::milliseconds limit) {
    asio::steady_timer overdue(co_await asio::this_coro::executor, limit);
    // The first to finish cancels the other; index 0 means the read won. The time spent waiting
    // for the line's first byte counts too, so an idle client also runs into the limit.
    auto got = co_await (reader.next() || overdue.async_wait(asio::use_awaitable));
    if (got.index() != 0) co_return std::nullopt;
    LineRead& read = std::get<0>(got);
    // A stream's end, an over-long line and a read error all end the connection alike. A last line
    // without its line feed still has the kind `line`, so it gets its answer.
    if (read.kind != LineRead::Kind::line) co_return std::nullopt;
    co_return std::move(read.text);
}

// The pointer leads into `snapshot`, so the caller must keep that alive while using it. With
// duplicate ids the first view wins.
const status::ModelView* find_model(const status::StatusSnapshot& snapshot, std::string_view pipeline_id) {
    for (const auto& m : snapshot.models)
        if (m.pipeline_id == pipeline_id) return &m;
    return nullptr;
}

// Waits until `holds` is true of a published status, looking at the one held
// now first.
asio::awaitable<bool> await_status(const StatusWatch& status, std::function<bool(const status::StatusSnapshot&)> holds,
                                   std::chrono::milliseconds limit) {
    // Fixed once for all rounds: a status that is published without showing the change doesn't
    // prolong the wait.
    const auto deadline = Clock::now() + limit;
    auto seen = status.snapshot();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // Tested before the deadline, so that even a limit of zero gives the status held now one
        // look.
        if (holds(*seen)) co_return true;
        // Ends the wait even when new statuses come so quickly that they keep winning the race
        // against the timer.
        if (Clock::now() >= deadline) co_return false;
        timer.expires_at(deadline);
        auto next = co_await (status.changed(seen.version) || timer.async_wait(asio::use_awaitable));
        if (next.index() != 0) co_return false;
        seen = std::move(std::get<0>(next));
    }
}

Reply err(std::string_view text) { return reply::Err{std::string(text)}; }

// What is left of `limit`, never below zero: of 5000 ms, 3800 remain after 1200, and 0 after 6000.
std::chrono::milliseconds remaining(std::chrono::milliseconds limit, Clock::time_point started) {
    auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    return left > std::chrono::milliseconds::zero() ? left : std::chrono::milliseconds::zero();
}

// The loop's refusal of a change, if it refuses within `limit`; none when it
// took the change, dropped the slot unanswered, or said nothing in time.
asio::awaitable<std::optional<std::string>> await_change_answer(runtime::OneShotReceiver<ChangeAnswer> answer,
                                                                std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto got = co_await (answer.recv() || timer.async_wait(asio::use_awaitable));
    if (got.index() != 0) co_return std::nullopt;
    std::optional<ChangeAnswer>& delivered = std::get<0>(got);
    // An empty outer optional is a slot dropped unanswered. The inner one, passed on below, holds
    // the refusal's text, or nothing when the change was taken.
    if (!delivered) co_return std::nullopt;
    co_return std::move(*delivered);
}

bool is_ok(const Reply& r) { return std::holds_alternative<reply::Ok>(r); }

using StatusTest = std::function<bool(const status::StatusSnapshot&)>;

// The test owns its copy of the id, since it is kept across suspensions. A model missing from the
// status doesn't match, so the wait goes on until it appears or time runs out.
StatusTest serving_shown(std::string pipeline_id, bool serve) {
    return [pipeline_id = std::move(pipeline_id), serve](const status::StatusSnapshot& s) {
        for (const auto& m : s.models)
            if (m.pipeline_id == pipeline_id && m.serving == serve) return true;
        return false;
    };
}

// The settings must be equal as a whole; a view that has none yet doesn't match.
StatusTest settings_shown(std::string pipeline_id, state::ModelSettings settings) {
    return [pipeline_id = std::move(pipeline_id), settings = std::move(settings)](const status::StatusSnapshot& s) {
        for (const auto& m : s.models)
            if (m.pipeline_id == pipeline_id && m.settings && *m.settings == settings) return true;
        return false;
    };
}

// Hands a change to the main loop, then waits, within the one limit, for its
// word on the change and for the status to show it.
asio::awaitable<Reply> confirm_change(const StatusWatch& status, const RequestSender& requests, LocalRequest change,
                                      runtime::OneShotReceiver<ChangeAnswer> answer, StatusTest shows,
                                      std::string_view not_confirmed, std::chrono::milliseconds limit) {
    Reply sent = co_await send_to_daemon(requests, std::move(change));
    if (!is_ok(sent)) co_return sent;
    // The clock starts once the request is queued, so waiting for room in a full channel doesn't
    // use up the limit. If the loop's word then takes 1500 of 5000 ms, the status has 3500 left to
    // show the change.
    const auto started = Clock::now();
    // Asked before the status, so that a refusal reaches the client in the loop's own words and at
    // once, not as `not_confirmed` after the full limit. Silence here isn't a failure yet: the
    // status still gets its one look.
    auto refusal = co_await await_change_answer(std::move(answer), limit);
    if (refusal) co_return err(*refusal);
    const bool shown = co_await await_status(status, std::move(shows), remaining(limit, started));
    if (shown) co_return reply::Ok{};
    // `not_confirmed` is a view read after several suspensions, so its text must outlive the call;
    // the handlers pass constants.
    co_return err(not_confirmed);
}

// What each request kind needs of the connection.
struct Exchange {
    // References only: `act` keeps the Exchange in its own frame and awaits the handler to its
    // end, which keeps them valid.
    const StatusWatch& status;
    const RequestSender& requests;
    const ConnectionSettings& settings;
};

// The main loop's request for a pipe request that only needs to reach it, of
// the same name. One overload per kind that has no handler of its own below:
// a new kind without either fails to compile instead of turning into another.
LocalRequest to_local(const request::Reload&) { return local::Reload{}; }
LocalRequest to_local(const request::Shutdown&) { return local::Shutdown{}; }
LocalRequest to_local(const request::ConnectChanged&) { return local::ConnectChanged{}; }
LocalRequest to_local(const request::LoadModel& r) { return local::LoadModel{r.pipeline_id}; }
LocalRequest to_local(const request::ShowWindow&) { return local::ShowWindow{}; }
LocalRequest to_local(const request::AppChanges& r) { return local::AppChanges{r.changes}; }

// Requests for the main loop are built as named values before they are sent:
// GCC 12 destroys class temporaries that live across a co_await from a stale
// copy.
template <class R>
asio::awaitable<Reply> act_on(const R& r, const Exchange& x) {
    // Chosen for kinds without an overload of their own, since a plain function wins over a
    // template on an equal match. Ok means here only that the request was queued: the reply to
    // LoadModel doesn't wait for the model.
    LocalRequest forwarded = to_local(r);
    co_return co_await send_to_daemon(x.requests, std::move(forwarded));
}

// Never enters the request channel, so a busy main loop doesn't hold it up.
asio::awaitable<Reply> act_on(const request::Status&, const Exchange& x) { co_return reply::Status{x.status.get()}; }

asio::awaitable<Reply> act_on(const request::SetServing& r, const Exchange& x) {
    // Only switching on is checked beforehand; switching off goes straight to the main loop, even
    // for a model whose file is gone.
    if (r.serve) {
        if (auto refusal = serve_refusal_reason(*x.status.snapshot(), r.pipeline_id)) co_return err(*refusal);
    }
    // The sending end travels inside the request and the receiving end stays here. If the loop
    // drops the request, the receiver wakes with nothing instead of waiting out the limit.
    auto slot = runtime::oneshot<ChangeAnswer>();
    LocalRequest toggle = local::SetServing{r.serve, r.pipeline_id, std::move(slot.first)};
    StatusTest shows = serving_shown(r.pipeline_id, r.serve);
    Reply reply = co_await confirm_change(x.status, x.requests, std::move(toggle), std::move(slot.second),
                                          std::move(shows), kServingNotConfirmed, x.settings.change_confirm_limit);
    co_return reply;
}

asio::awaitable<Reply> act_on(const request::SetModelSettings& r, const Exchange& x) {
    auto slot = runtime::oneshot<ChangeAnswer>();
    LocalRequest change = local::SetModelSettings{r.settings, r.pipeline_id, std::move(slot.first)};
    StatusTest shows = settings_shown(r.pipeline_id, r.settings);
    Reply reply = co_await confirm_change(x.status, x.requests, std::move(change), std::move(slot.second),
                                          std::move(shows), kSettingsNotConfirmed, x.settings.change_confirm_limit);
    co_return reply;
}

asio::awaitable<Reply> act_on(const request::RemoveModel& r, const Exchange& x) {
    // Unlike a settings change, a removal is judged by the loop's answer alone and not by the
    // status, so silence counts as not confirmed.
    auto slot = runtime::oneshot<RemovalAnswer>();
    LocalRequest removal = local::RemoveModel{std::move(slot.first), r.pipeline_id};
    Reply sent = co_await send_to_daemon(x.requests, std::move(removal));
    if (!is_ok(sent)) co_return sent;
    auto failure = co_await await_removal(std::move(slot.second), x.settings.removal_confirm_limit);
    if (failure) co_return err(*failure);
    co_return reply::Ok{};
}

// Answered once the main loop has taken it, within the change limit.
asio::awaitable<Reply> act_on(const request::Ping&, const Exchange& x) {
    auto slot = runtime::oneshot<bool>();
    LocalRequest ping = local::Ping{std::move(slot.first)};
    Reply sent = co_await send_to_daemon(x.requests, std::move(ping));
    if (!is_ok(sent)) co_return sent;
    asio::steady_timer timer(co_await asio::this_coro::executor, x.settings.change_confirm_limit);
    auto got = co_await (slot.second.recv() || timer.async_wait(asio::use_awaitable));
    // Only the arrival of a value counts, not the value: the `!` tests the optional, so a
    // delivered false is an answer too.
    if (got.index() != 0 || !std::get<0>(got)) co_return err(kNoAnswerFromLoop);
    co_return reply::Ok{};
}

// Hands an update request to the main loop and waits for what came of it.
asio::awaitable<Reply> answer_update(const Exchange& x, LocalRequest request,
                                     runtime::OneShotReceiver<UpdateAnswer> answer) {
    Reply sent = co_await send_to_daemon(x.requests, std::move(request));
    if (!is_ok(sent)) co_return sent;
    asio::steady_timer timer(co_await asio::this_coro::executor, x.settings.update_answer_limit);
    auto got = co_await (answer.recv() || timer.async_wait(asio::use_awaitable));
    if (got.index() != 0 || !std::get<0>(got)) co_return err(kUpdateNotAnswered);
    // Refers into `got`, which stays in this frame until the text has been used. The same text
    // becomes Err or Done depending on `refused`.
    UpdateAnswer& said = *std::get<0>(got);
    if (said.refused) co_return err(said.text);
    co_return reply::Done{std::move(said.text)};
}

asio::awaitable<Reply> act_on(const request::UpdateNow&, const Exchange& x) {
    auto slot = runtime::oneshot<UpdateAnswer>();
    LocalRequest check = local::UpdateNow{std::move(slot.first)};
    Reply reply = co_await answer_update(x, std::move(check), std::move(slot.second));
    co_return reply;
}

asio::awaitable<Reply> act_on(const request::UpdateApply&, const Exchange& x) {
    auto slot = runtime::oneshot<UpdateAnswer>();
    LocalRequest apply = local::UpdateApply{std::move(slot.first)};
    Reply reply = co_await answer_update(x, std::move(apply), std::move(slot.second));
    co_return reply;
}

asio::awaitable<Reply> act(const Request& request, const StatusWatch& status, const RequestSender& requests,
                           const ConnectionSettings& settings) {
    const Exchange x{status, requests, settings};
    // The handler takes references to `request` and `x`. Its body first runs at the co_await
    // below, so both must live until that has finished, which awaiting it in this frame ensures.
    asio::awaitable<Reply> step = std::visit([&x](const auto& r) { return act_on(r, x); }, request);
    Reply reply = co_await std::move(step);
    co_return reply;
}

// The reply one request line gets. Wrapped, since racing a bare variant
// (`answer || stop`) would flatten its alternatives into the race's result.
struct Answer {
    Reply reply;
};

asio::awaitable<Answer> answer_request_line(std::string_view line, const StatusWatch& status,
                                            const RequestSender& requests, const ConnectionSettings& settings) {
    auto request = read_ipc_request(line);
    // A line that can't be parsed is answered with the parser's message and the connection goes
    // on, unlike invalid UTF-8, which ends it.
    if (!request) co_return Answer{err(request.error().text())};
    Reply reply = co_await act(*request, status, requests, settings);
    co_return Answer{std::move(reply)};
}

// The stop, and `grace` after it: a reply the main loop sent just before it
// ended may not have reached its connection by the time the stop does.
asio::awaitable<void> stop_and_grace(runtime::CancellationToken stop, std::chrono::milliseconds grace) {
    co_await stop.cancelled();
    asio::steady_timer timer(co_await asio::this_coro::executor, grace);
    // Takes the timer's error, so that a cancelled wait doesn't throw.
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

// Both parameters are taken by value, so the coroutine's frame owns them while it waits for room
// in the channel.
asio::awaitable<Reply> send_to_daemon(RequestSender requests, LocalRequest request) {
    const bool queued = co_await requests.send(std::move(request));
    if (queued) co_return reply::Ok{};
    co_return err(kChannelClosed);
}

asio::awaitable<bool> await_serving_change(StatusWatch status, std::string pipeline_id, bool serve,
                                           std::chrono::milliseconds limit) {
    StatusTest shows = serving_shown(std::move(pipeline_id), serve);
    const bool shown = co_await await_status(status, std::move(shows), limit);
    co_return shown;
}

asio::awaitable<bool> await_settings_change(StatusWatch status, std::string pipeline_id,
                                            state::ModelSettings settings, std::chrono::milliseconds limit) {
    StatusTest shows = settings_shown(std::move(pipeline_id), std::move(settings));
    const bool shown = co_await await_status(status, std::move(shows), limit);
    co_return shown;
}

asio::awaitable<std::optional<std::string>> await_removal(runtime::OneShotReceiver<RemovalAnswer> answer,
                                                          std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto got = co_await (answer.recv() || timer.async_wait(asio::use_awaitable));
    if (got.index() == 0) {
        std::optional<RemovalAnswer>& delivered = std::get<0>(got);
        if (delivered) co_return std::move(*delivered);  // none: removed; a text: why not
    }
    // Reached both when time ran out and when the slot was dropped unanswered.
    co_return std::string(kRemovalNotConfirmed);
}

std::optional<std::string> serve_refusal_reason(const status::StatusSnapshot& snapshot,
                                                std::string_view pipeline_id) {
    const status::ModelView* m = find_model(snapshot, pipeline_id);
    if (!m) return std::nullopt;
    // Comes before the size test: a model never downloaded may have no size either, and should be
    // told to be missing its download, not its file. An unknown id isn't refused here but left to
    // the main loop.
    if (!m->installed) return std::string(kNotDownloaded);
    if (!m->size_bytes) return std::string(kFileMissing);
    return std::nullopt;
}

asio::awaitable<void> serve_pipe_connection(platform::LocalStream stream, StatusWatch status, RequestSender requests,
                                            ConnectionSettings settings, runtime::CancellationToken stop) {
    // Lives outside the loop because it may already hold the start of the next request, read
    // together with this one; a new reader for each line would lose those bytes.
    LineReader reader(stream, settings.max_request_line);
    std::string out;
    for (;;) {
        auto reading = runtime::unless_cancelled(read_request_line(reader, settings.request_read_limit), stop);
        std::optional<std::optional<std::string>> read = co_await std::move(reading);
        // The outer optional is empty when the stop came, the inner one when no usable line did.
        // Neither gets a reply.
        if (!read || !*read) co_return;
        // A view into `read`, which therefore has to last until the answer is done.
        const std::string_view text = without_carriage_return(**read);
        if (!text::is_valid_utf8(text)) co_return;
        // The stop doesn't cut an answer off at once as it does a read: the answer has until
        // `answer_grace` after it. A request given up then may still be carried out if the main
        // loop had already taken it.
        auto answering = runtime::unless_ended(answer_request_line(text, status, requests, settings),
                                               stop_and_grace(stop, settings.answer_grace));
        std::optional<Answer> answered = co_await std::move(answering);
        const bool stopped = !answered;
        Reply reply = stopped ? err(kChannelClosed) : std::move(answered->reply);
        out.clear();
        out.reserve(128);
        write_ipc_reply(reply, out);
        out += '\n';
        const std::error_code written = co_await stream.write_all(out);
        // After "channel closed" nothing more is read. An answer that made it within the grace is
        // written as usual, and the next read then meets the stop.
        if (written || stopped) co_return;
    }
}

}  // namespace strell_core::daemon::ipc
