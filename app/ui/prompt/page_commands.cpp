// The connect prompt's page commands and bubble_fit: each hands its call to
// the prompt or the bubble, which hold the bodies.

#include "app/ui/commands/bodies.hpp"
#include "app/ui/prompt/bubble.hpp"
#include "app/ui/prompt/commands.hpp"
#include "app/ui/prompt/connecting.hpp"
#include "app/ui/prompt/model.hpp"

namespace tarnwick::ui::commands {

namespace asio = boost::asio;
namespace sc = strell_core;

namespace {

// The prompt's coroutines answer with an error text or nothing. A text becomes the command's
// failure; nothing becomes the JSON text null, so the page still receives a valid JSON value on
// success.
CommandResult null_or(const std::optional<std::string>& error) {
    if (error) return sc::unexpected(*error);
    return std::string("null");
}

}  // namespace

// These coroutines take the context and call by value: the coroutine frame then owns its copies,
// where a reference could dangle once the body is suspended.
asio::awaitable<CommandResult> run(CommandContext ctx, calls::PromptView) {
    co_return prompt::view_json(prompt::current_prompt_view(*ctx.app));
}

asio::awaitable<CommandResult> run(CommandContext ctx, calls::PromptConnect call) {
    auto answer = co_await prompt::run_prompt_connect(ctx.app, call.lasts, call.dont_ask, false);
    co_return null_or(answer);
}

asio::awaitable<CommandResult> run(CommandContext ctx, calls::PromptSave) {
    // The same path as PromptConnect with the choices fixed: Lasts::Always, no dont_ask, and true
    // for the last argument, which PromptConnect passes as false.
    auto answer = co_await prompt::run_prompt_connect(ctx.app, Lasts::Always, false, true);
    co_return null_or(answer);
}

asio::awaitable<CommandResult> run(CommandContext ctx, calls::PromptBack) {
    prompt::prompt_back(*ctx.app);
    co_return std::string("null");
}

asio::awaitable<CommandResult> run(CommandContext ctx, calls::PromptCheck) {
    prompt::check_prompt_restart(*ctx.app);
    co_return std::string("null");
}

asio::awaitable<CommandResult> run(CommandContext ctx, calls::PromptRestart) {
    auto answer = co_await prompt::run_prompt_restart(ctx.app);
    co_return null_or(answer);
}

asio::awaitable<CommandResult> run(CommandContext ctx, calls::PromptNotNow call) {
    prompt::prompt_not_now(*ctx.app, call.dont_ask);
    co_return std::string("null");
}

asio::awaitable<CommandResult> run(CommandContext ctx, calls::PromptClose call) {
    prompt::close_prompt_from_page(*ctx.app, call.dont_ask);
    co_return std::string("null");
}

// A plain function, not a coroutine: it has finished its work when it returns, so references to
// the context and call are enough.
CommandResult run_now(const CommandContext& ctx, const calls::BubbleFit& call) {
    bubble::bubble_fit_command(*ctx.app, ctx.window, call.height);
    return std::string("null");
}

}  // namespace tarnwick::ui::commands
