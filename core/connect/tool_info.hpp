#pragma once
// The fixed description of each coding tool the agent connects: what its
// connect accepts, which protocol it speaks, and what the journal and the
// connection listing need to know of its files. Constant data; the tools'
// integrations return these, and the journal reads them by tool id.

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace strell_core::connect {

struct ToolInfo {
    // The configuration-schema address a new file of the tool starts with.
    std::optional<std::string_view> schema_url;
    std::string_view id;     // "opencode", "claude", "codex"
    std::string_view label;  // shown to users
    // Where to get the tool, shown after "https://" when it isn't found.
    std::string_view download_hint;
    // Keys (a record's key texts, "/"-joined) the tool's own app rewrites:
    // a put-back takes them back whatever they hold, and they don't count
    // as the user's edits.
    std::span<const std::string_view> app_rewritten_keys;
    // Which connect options the tool accepts: --model, --context,
    // --project, --print.
    bool takes_model = false;
    bool takes_context = false;
    bool takes_project = false;
    bool takes_print = false;
    // The tool reads its JSON settings with comments and trailing commas,
    // so the journal reads and edits them so too.
    bool reads_json_comments = false;
    bool speaks_anthropic = false;  // sends Anthropic Messages requests
    bool speaks_responses = false;  // sends OpenAI Responses requests
    // A connection of the tool keeps the Claude gateway listening.
    bool needs_claude_gateway = false;
    // The connect prompt may offer to restart the app.
    bool restart_offered = false;
    // A connection may be made for the running session only, undone once
    // that session's processes have ended.
    bool session_connect = false;
};

inline constexpr std::array<std::string_view, 2> kCodexRewrittenKeys = {"model", "model_reasoning_effort"};

inline constexpr ToolInfo kOpenCodeInfo{
    .schema_url = "https://opencode.ai/config.json",
    .id = "opencode",
    .label = "OpenCode",
    .download_hint = "opencode.ai",
    .app_rewritten_keys = {},
    .takes_model = true,
    .takes_context = true,
    .takes_project = true,
    .takes_print = true,
    .reads_json_comments = true,
};

inline constexpr ToolInfo kClaudeInfo{
    .schema_url = std::nullopt,
    .id = "claude",
    .label = "Claude",
    .download_hint = "claude.ai/download",
    .app_rewritten_keys = {},
    .takes_model = true,
    .takes_print = true,
    .speaks_anthropic = true,
    .needs_claude_gateway = true,
    .restart_offered = true,
    .session_connect = true,
};

inline constexpr ToolInfo kCodexInfo{
    .schema_url = std::nullopt,
    .id = "codex",
    .label = "Codex",
    .download_hint = "developers.openai.com/codex",
    .app_rewritten_keys = kCodexRewrittenKeys,
    .takes_model = true,
    .takes_print = true,
    .speaks_responses = true,
    .restart_offered = true,
    .session_connect = true,
};

// The three descriptors in the order every walk over the tools uses.
inline constexpr std::array<const ToolInfo*, 3> kToolInfos = {&kOpenCodeInfo, &kClaudeInfo, &kCodexInfo};

// The descriptor of exactly this id (case-sensitive); none for any other.
constexpr const ToolInfo* find_tool_info(std::string_view id) {
    for (const ToolInfo* info : kToolInfos)
        if (info->id == id) return info;
    return nullptr;
}

}  // namespace strell_core::connect
