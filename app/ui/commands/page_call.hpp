#pragma once
// The page commands as the program receives them: the 43 names the pages call
// and, for each, its arguments decoded from the page's argument object (keys
// in camelCase) in a fixed order. A missing or mistyped argument stops the
// decoding with "invalid args `{key}` for command `{name}`: {reason}".
//
//   auto call = decode_page_call("set_serving", R"({"pipelineId":"p1","serve":true})");
//   // call->value(): calls::SetServing{"p1", true}

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/node.hpp"
#include "core/json/record.hpp"
#include "core/base/result.hpp"
#include "core/state/model_settings.hpp"

namespace tarnwick::ui::commands {

// How long a connection made from the connect prompt lasts.
enum class Lasts { Always, Session };

namespace calls {

struct Status {};
struct Tools {};
struct Catalog {};
struct SetServing {
    std::string pipeline_id;
    bool serve = false;
};
struct SetModelSettings {
    std::string pipeline_id;
    strell_core::state::ModelSettings settings;
};
struct RemoveModel {
    std::string pipeline_id;
};
struct CancelDownload {
    std::string pipeline_id;
};
struct ModelContextChoices {
    std::string pipeline_id;
};
struct ConnectTool {
    std::string tool;
    std::optional<std::string> model;
};
struct DisconnectTool {
    std::string tool;
};
struct CancelPendingTool {
    std::string tool;
};
struct InvitationsOn {
    std::string tool;
};
struct RequestDeploy {
    std::string model_id;
};
struct SetupBegin {};
struct SetupWait {};
struct SetupCancel {};
struct SetupOpened {};
struct SetupPathSelected {
    std::string path;
};
struct SetupLeft {
    bool deferred = false;
};
struct FinishSetup {};
struct OpenPreferences {};
struct OpenSetup {};
struct OpenWorkspace {};
struct OpenControl {};
struct OpenControlRouting {
    std::string intent;
};
struct OpenVerification {
    std::string url;
};
struct OpenLogs {};
struct GetTheme {};
struct SetTheme {
    std::string theme;
};
struct SetRunAtLogin {
    bool enabled = false;
};
struct RunAtLogin {};
struct QuitApp {};
struct ApplyUpdate {};
struct UninstallDevice {};
struct SaveDiagnostics {};
struct BubbleFit {
    double height = 0;
};
struct PromptView {};
struct PromptConnect {
    Lasts lasts = Lasts::Always;
    bool dont_ask = false;
};
struct PromptSave {};
struct PromptBack {};
struct PromptCheck {};
struct PromptRestart {};
struct PromptNotNow {
    bool dont_ask = false;
};
struct PromptClose {
    bool dont_ask = false;
};

}  // namespace calls

using PageCall =
    std::variant<calls::Status, calls::Tools, calls::Catalog, calls::SetServing, calls::SetModelSettings,
                 calls::RemoveModel, calls::CancelDownload, calls::ModelContextChoices, calls::ConnectTool,
                 calls::DisconnectTool, calls::CancelPendingTool, calls::InvitationsOn, calls::RequestDeploy,
                 calls::SetupBegin, calls::SetupWait, calls::SetupCancel, calls::SetupOpened, calls::SetupPathSelected, calls::SetupLeft,
                 calls::FinishSetup, calls::OpenPreferences, calls::OpenSetup, calls::OpenWorkspace,
                 calls::OpenControl, calls::OpenControlRouting, calls::OpenVerification, calls::OpenLogs,
                 calls::GetTheme, calls::SetTheme, calls::SetRunAtLogin, calls::RunAtLogin, calls::QuitApp,
                 calls::ApplyUpdate, calls::UninstallDevice, calls::SaveDiagnostics, calls::BubbleFit,
                 calls::PromptView, calls::PromptConnect, calls::PromptSave, calls::PromptBack, calls::PromptCheck,
                 calls::PromptRestart, calls::PromptNotNow, calls::PromptClose>;

inline constexpr std::size_t kPageCommandCount = std::variant_size_v<PageCall>;

// Every command's name, in the order of PageCall's kinds.
std::span<const std::string_view> page_command_names();

// The name of the call's command.
std::string_view page_command_name(const PageCall& call);

// The index into PageCall of the command so named (byte for byte), or none.
std::optional<std::size_t> find_page_command(std::string_view name);

// The arguments of command `index` from the page's argument object. Anything
// but an object (null, a list, a text) holds no members, so a command that
// takes arguments then finds the first one missing.
strell_core::Expected<PageCall, std::string> decode_page_arguments(std::size_t index,
                                                                   const strell_core::json::Node& args);

// A call as a page could send it: none for a name that is no command; the
// argument error, or the call. Argument text that is not JSON reads as no
// members.
std::optional<strell_core::Expected<PageCall, std::string>> decode_page_call(std::string_view name,
                                                                            std::string_view args_json);

}  // namespace tarnwick::ui::commands

template <>
struct strell_core::json::Names<tarnwick::ui::commands::Lasts> {
    static constexpr std::string_view name = "Lasts";
    static constexpr std::array<std::string_view, 2> names{"always", "session"};
};
