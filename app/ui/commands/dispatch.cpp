/*
 * Takes a page's call from its name to an answer in its slot. The name gives an index, the index
 * decodes the arguments into a `PageCall`, and visiting that variant picks the `run` overload by
 * the call's type. Unknown names leave the slot untouched; bad arguments are answered before
 * anything is spawned.
 */
#include "app/ui/commands/dispatch.hpp"

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/ui/commands/bodies.hpp"
#include "core/runtime/spawn.hpp"

namespace tarnwick::ui::commands {

namespace asio = boost::asio;
namespace sc = strell_core;

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

namespace {

template <class C>
asio::awaitable<CommandResult> run_one(CommandContext ctx, C call) {
    if constexpr (std::is_same_v<C, calls::BubbleFit>) {
        // Dispatched at once, never as a task.
        co_return run_now(ctx, call);
    } else {
        co_return co_await run(std::move(ctx), std::move(call));
    }
}

asio::awaitable<void> run_call(CommandContext ctx, PageCall call, AnswerSlot answer) {
    // Both are moved into `run_one`'s by-value parameters, so the body's coroutine owns them.
    // `ctx` is spent after this, which is fine because a visit calls `start` once.
    auto start = [&ctx](auto& c) { return run_one(std::move(ctx), std::move(c)); };
    CommandResult result = co_await std::visit(start, call);
    answer(std::move(result));
}

}  // namespace

Dispatched dispatch_page_command(App& app, std::string window, std::string_view name, const sc::json::Node& args,
                                 AnswerSlot answer) {
    auto index = find_page_command(name);
    if (!index) return Dispatched::NotHandled;
    auto call = decode_page_arguments(*index, args);
    if (!call) {
        answer(sc::unexpected(std::move(call.error())));
        return Dispatched::Handled;
    }
    CommandContext ctx{&app, std::move(window)};
    // Has to come before the spawn, which moves `ctx`, the call and `answer` away.
    if (auto* fit = std::get_if<calls::BubbleFit>(&*call)) {
        answer(run_now(ctx, *fit));
        return Dispatched::Handled;
    }
    sc::runtime::spawn(app.executor(), "page command " + std::string(name),
                       run_call(std::move(ctx), std::move(*call), std::move(answer)));
    return Dispatched::Handled;
}

asio::awaitable<sc::Expected<void, std::string>> send_to_agent(sc::daemon::RequestSender commands,
                                                              sc::daemon::LocalRequest request) {
    const bool queued = co_await sc::daemon::send_local_request(std::move(commands), std::move(request));
    // False means the request never reached the channel, so the caller mustn't wait for a
    // confirmation.
    if (!queued) co_return sc::unexpected(std::string(kChannelClosed));
    co_return sc::Expected<void, std::string>{};
}

}  // namespace tarnwick::ui::commands
