/*
 * Turns a command name and its JSON arguments into one alternative of PageCall. Spec
 * specialisations tie each calls type to its name and to a tuple of keys with member pointers, and
 * two tables built from them at compile time are indexed by the alternative's position in
 * PageCall. A call is looked up by name, its text parsed, and the decoder at the same index fills
 * the struct one argument after another until one fails. The tables are constant, so calls share
 * no mutable state.
 */
#include "app/ui/commands/page_call.hpp"

#include <array>
#include <tuple>
#include <utility>

namespace tarnwick::ui::commands {

namespace sc = strell_core;
namespace json = strell_core::json;

namespace {

// One argument: the page's key and where its value goes.
template <class C, class F>
struct Arg {
    std::string_view key;
    // Applied as out.*(member); F also picks the type the JSON value is read as.
    F C::*member;
};
// Deduces C and F from the member pointer, so a row needs to give only the key and the field.
template <class C, class F>
constexpr Arg<C, F> arg(std::string_view key, F C::*member) {
    return {key, member};
}

// A command's name and its arguments in decoding order; none by default.
template <class C>
struct Spec;

// The alias C lets a row write &C::field without repeating its type; a row without arguments gets
// an empty tuple. A type listed in PageCall but given no row here stops the build, since the
// primary Spec has no definition.
#define STRELL_PAGE_COMMAND(Type, text, ...)                          \
    template <>                                                       \
    struct Spec<calls::Type> {                                        \
        using C = calls::Type;                                        \
        static constexpr std::string_view name = text;                \
        static constexpr auto args = std::make_tuple(__VA_ARGS__);    \
    };

// The order of rows is free, as indexes come from PageCall. The order of arguments within a row is
// not: it decides which error is reported first, so set_serving with no members names pipelineId,
// not serve.
STRELL_PAGE_COMMAND(Status, "status")
STRELL_PAGE_COMMAND(Tools, "tools")
STRELL_PAGE_COMMAND(Catalog, "catalog")
STRELL_PAGE_COMMAND(SetServing, "set_serving", arg("pipelineId", &C::pipeline_id), arg("serve", &C::serve))
STRELL_PAGE_COMMAND(SetModelSettings, "set_model_settings", arg("pipelineId", &C::pipeline_id),
                    arg("settings", &C::settings))
STRELL_PAGE_COMMAND(RemoveModel, "remove_model", arg("pipelineId", &C::pipeline_id))
STRELL_PAGE_COMMAND(CancelDownload, "cancel_download", arg("pipelineId", &C::pipeline_id))
STRELL_PAGE_COMMAND(ModelContextChoices, "model_context_choices", arg("pipelineId", &C::pipeline_id))
STRELL_PAGE_COMMAND(ConnectTool, "connect_tool", arg("tool", &C::tool), arg("model", &C::model))
STRELL_PAGE_COMMAND(DisconnectTool, "disconnect_tool", arg("tool", &C::tool))
STRELL_PAGE_COMMAND(CancelPendingTool, "cancel_pending_tool", arg("tool", &C::tool))
STRELL_PAGE_COMMAND(InvitationsOn, "invitations_on", arg("tool", &C::tool))
STRELL_PAGE_COMMAND(RequestDeploy, "request_deploy", arg("modelId", &C::model_id))
STRELL_PAGE_COMMAND(SetupBegin, "setup_begin")
STRELL_PAGE_COMMAND(SetupWait, "setup_wait")
STRELL_PAGE_COMMAND(SetupCancel, "setup_cancel")
STRELL_PAGE_COMMAND(SetupOpened, "setup_opened")
STRELL_PAGE_COMMAND(SetupPathSelected, "setup_path_selected", arg("path", &C::path))
STRELL_PAGE_COMMAND(SetupLeft, "setup_left", arg("deferred", &C::deferred))
STRELL_PAGE_COMMAND(FinishSetup, "finish_setup")
STRELL_PAGE_COMMAND(OpenPreferences, "open_preferences")
STRELL_PAGE_COMMAND(OpenSetup, "open_setup")
STRELL_PAGE_COMMAND(OpenWorkspace, "open_workspace")
STRELL_PAGE_COMMAND(OpenControl, "open_control")
STRELL_PAGE_COMMAND(OpenControlRouting, "open_control_routing", arg("intent", &C::intent))
STRELL_PAGE_COMMAND(OpenVerification, "open_verification", arg("url", &C::url))
STRELL_PAGE_COMMAND(OpenLogs, "open_logs")
STRELL_PAGE_COMMAND(GetTheme, "get_theme")
STRELL_PAGE_COMMAND(SetTheme, "set_theme", arg("theme", &C::theme))
STRELL_PAGE_COMMAND(SetRunAtLogin, "set_run_at_login", arg("enabled", &C::enabled))
STRELL_PAGE_COMMAND(RunAtLogin, "run_at_login")
STRELL_PAGE_COMMAND(QuitApp, "quit_app")
STRELL_PAGE_COMMAND(ApplyUpdate, "apply_update")
STRELL_PAGE_COMMAND(UninstallDevice, "uninstall_device")
STRELL_PAGE_COMMAND(SaveDiagnostics, "save_diagnostics")
STRELL_PAGE_COMMAND(BubbleFit, "bubble_fit", arg("height", &C::height))
STRELL_PAGE_COMMAND(PromptView, "prompt_view")
STRELL_PAGE_COMMAND(PromptConnect, "prompt_connect", arg("lasts", &C::lasts), arg("dontAsk", &C::dont_ask))
STRELL_PAGE_COMMAND(PromptSave, "prompt_save")
STRELL_PAGE_COMMAND(PromptBack, "prompt_back")
STRELL_PAGE_COMMAND(PromptCheck, "prompt_check")
STRELL_PAGE_COMMAND(PromptRestart, "prompt_restart")
STRELL_PAGE_COMMAND(PromptNotNow, "prompt_not_now", arg("dontAsk", &C::dont_ask))
STRELL_PAGE_COMMAND(PromptClose, "prompt_close", arg("dontAsk", &C::dont_ask))

#undef STRELL_PAGE_COMMAND

template <class T>
struct is_optional_text : std::false_type {};
// Matches this exact type alone; a field of another optional type would count as required.
template <>
struct is_optional_text<std::optional<std::string>> : std::true_type {};

std::string argument_error(std::string_view key, std::string_view command, std::string_view reason) {
    std::string out = "invalid args `";
    out.append(key).append("` for command `").append(command).append("`: ").append(reason);
    return out;
}

// Decodes one argument into `out`; the error's text when it can't.
template <class C, class F>
std::optional<std::string> decode_one(const Arg<C, F>& a, C& out, std::string_view command, const json::Node& args) {
    // Points into args, so nothing is copied before the value is read. Members with other keys are
    // passed over without an error.
    const json::Node* found = nullptr;
    if (args.kind == json::Node::Kind::Object) {
        for (const auto& member : args.members) {
            if (member.key != a.key) continue;
            // The scan goes on after a match so that a repeated key is refused instead of one of
            // its values being picked silently.
            if (found) return argument_error(a.key, command, "duplicate field `" + std::string(a.key) + "`");
            found = &member.value;
        }
    }
    if (!found) {
        // An optional text is never missing: absent means none.
        if constexpr (is_optional_text<F>::value) return std::nullopt;
        // The key ends up in the text twice: "invalid args `tool` for command `disconnect_tool`:
        // command disconnect_tool missing required key tool".
        std::string reason = "command ";
        reason.append(command).append(" missing required key ").append(a.key);
        return argument_error(a.key, command, reason);
    }
    // A key that is present is read even for an optional text, so a value the reader rejects is an
    // error and not taken as none.
    auto value = json::read_node<F>(*found);
    if (!value) return argument_error(a.key, command, value.error().message);
    out.*(a.member) = std::move(*value);
    return std::nullopt;
}

template <class C>
sc::Expected<PageCall, std::string> decode_as(const json::Node& args) {
    C out{};
    std::optional<std::string> error;
    // The comma fold runs left to right, and once error is set the remaining arguments are
    // skipped, so the first failure is the one returned. The void() arms give both branches the
    // same type.
    std::apply([&](const auto&... a) { ((error ? void() : void(error = decode_one(a, out, Spec<C>::name, args))), ...); },
               Spec<C>::args);
    if (error) return sc::unexpected(std::move(*error));
    return PageCall(std::move(out));
}

using Decoder = sc::Expected<PageCall, std::string> (*)(const json::Node&);

template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> names_of(std::index_sequence<I...>) {
    return {Spec<std::variant_alternative_t<I, PageCall>>::name...};
}
// Uses the same numbering as names_of, so an index found by name selects the decoder of that same
// command.
template <std::size_t... I>
constexpr std::array<Decoder, sizeof...(I)> decoders_of(std::index_sequence<I...>) {
    return {&decode_as<std::variant_alternative_t<I, PageCall>>...};
}

constexpr auto kNames = names_of(std::make_index_sequence<kPageCommandCount>{});
constexpr auto kDecoders = decoders_of(std::make_index_sequence<kPageCommandCount>{});

}  // namespace

std::span<const std::string_view> page_command_names() { return kNames; }

// The call must hold a value: the subscript is unchecked, and a valueless variant's index lies
// outside the table.
std::string_view page_command_name(const PageCall& call) { return kNames[call.index()]; }

// Gives 0 for "status" and 3 for "set_serving", their places in PageCall.
std::optional<std::size_t> find_page_command(std::string_view name) {
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == name) return i;
    return std::nullopt;
}

sc::Expected<PageCall, std::string> decode_page_arguments(std::size_t index, const json::Node& args) {
    // at() throws std::out_of_range for an index of kPageCommandCount or more; one from
    // find_page_command is in range.
    return kDecoders.at(index)(args);
}

std::optional<sc::Expected<PageCall, std::string>> decode_page_call(std::string_view name, std::string_view args_json) {
    // The name is settled before the text is parsed, so an unknown command gives none even when
    // its arguments are malformed.
    auto index = find_page_command(name);
    if (!index) return std::nullopt;
    auto doc = json::parse_document(args_json);
    return decode_page_arguments(*index, doc ? doc->root : json::Node{});
}

}  // namespace tarnwick::ui::commands
