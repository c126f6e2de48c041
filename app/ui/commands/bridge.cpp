/*
 * Stands between the toolkit's page calls and the command dispatch, turning a refusal, a command's
 * result or an unhandled name into one form of reply: a success flag and a text.
 */
#include "app/ui/commands/bridge.hpp"

#include <memory>
#include <utility>

#include "app/ui/commands/dispatch.hpp"
#include "app/ui/commands/permissions.hpp"
#include "core/json/node.hpp"

namespace tarnwick::ui::commands {

namespace sc = strell_core;

void handle_page_call(App& app, BridgeCall call, BridgeReply reply) {
    // A page from anywhere else holds no grant, whatever its window.
    std::optional<std::string> refused =
        is_app_address(call.page_uri) ? refuse_call(call.label, call.name)
                                      : std::optional<std::string>("Command " + call.name + " not allowed by ACL");
    if (refused) return reply(false, std::move(*refused));
    auto doc = sc::json::parse_document(call.args_json);
    // Arguments that don't parse don't end the call here: the command is dispatched with a
    // default-constructed node.
    const sc::json::Node args = doc ? std::move(doc->root) : sc::json::Node{};
    // Both the callback and the NotHandled branch below need the reply, so it is moved once into
    // shared ownership.
    auto shared_reply = std::make_shared<BridgeReply>(std::move(reply));
    const auto dispatched = dispatch_page_command(
        app, call.label, call.name, args, [shared_reply](CommandResult result) {
            if (result) (*shared_reply)(true, std::move(*result));
            else (*shared_reply)(false, std::move(result.error()));
        });
    if (dispatched == Dispatched::NotHandled) (*shared_reply)(false, command_not_found(call.name));
}

CallHandler call_handler(App& app) {
    // The handler keeps a bare pointer, so the app must outlive it.
    App* target = &app;
    return [target](BridgeCall call, BridgeReply reply) { handle_page_call(*target, std::move(call), std::move(reply)); };
}

}  // namespace tarnwick::ui::commands
