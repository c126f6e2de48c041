#pragma once
// A private home for tests of the Claude integration: Claude Code's folder
// in a test CLAUDE_CONFIG_DIR (~/.claude) holding a user's settings.json, a
// PATH folder for the stand-in `claude`, the folders Claude Desktop's files
// are looked for in (~/.local/share, ~/.config), a Claude gateway port of
// its own, and a fresh process-wide session-check status.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/connect/claude_desktop.hpp"
#include "core/connect/claude_sessions.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_test_support {

inline constexpr std::string_view kUsersClaudeSettings =
    "{\n  \"theme\": \"dark\",\n  \"permissions\": {\"allow\": [\"Bash(ls)\"]},\n  \"env\": {\"EDITOR\": \"vi\"}\n}\n";
inline constexpr std::string_view kUsersDesktopConfig =
    "{\n  \"mcpServers\": {},\n  \"deploymentMode\": \"1p\"\n}\n";
inline constexpr std::string_view kClaudeTestGateway = "http://127.0.0.1:8121";

struct ClaudeHome {
    ClaudeHome() {
        std::filesystem::create_directories(bin);
        strell_core::connect::forget_claude_session_check();
        strell_core::connect::set_claude_session_settings(
            {.check_limit = std::chrono::seconds(15), .reuse = std::chrono::seconds(30)});
        write_text(settings, kUsersClaudeSettings);
        write_text(roaming / "Claude" / "claude_desktop_config.json", kUsersDesktopConfig);
    }
    ~ClaudeHome() {
        strell_core::connect::forget_claude_session_check();
        strell_core::connect::set_claude_session_settings({});
    }
    ClaudeHome(const ClaudeHome&) = delete;
    ClaudeHome& operator=(const ClaudeHome&) = delete;

    // The stand-in `claude` on PATH, listing these sessions (a JSON text).
    void claude_lists(const std::string& sessions) const { fake_claude(bin, sessions); }
    // Its session check fails.
    void claude_fails() const { fake_claude(bin, "", 1); }
    // A stand-in that lists one session for these configuration folders
    // (CLAUDE_CONFIG_DIR as the child gets it; "-" for none) and none for
    // any other.
    void claude_open_in(const std::vector<std::string>& folders) const {
        std::string body = "printf '%s|%s\\n' \"$*\" \"${CLAUDE_CONFIG_DIR--}\" >> '" + (bin / "claude.runs").string() +
                           "'\ncase \"${CLAUDE_CONFIG_DIR--}\" in\n";
        for (const std::string& f : folders) body += "  '" + f + "') echo '" + one_session() + "'; exit 0;;\n";
        body += "esac\necho '[]'\n";
        write_script(bin / "claude", body);
    }
    void no_claude() const { std::filesystem::remove(bin / "claude"); }
    std::vector<std::string> claude_runs() const { return fake_claude_runs(bin); }

    // One open session named "fix", working in ~/code/app.
    std::string one_session() const {
        return R"([{"sessionId":"s1","pid":42,"name":"fix","cwd":")" + (home / "code/app").string() + R"("}])";
    }

    void install_desktop() const { write_text(local / "Programs/Claude/Claude", ""); }
    strell_core::connect::ClaudeDesktopPaths desktop_paths() const {
        return strell_core::connect::claude_desktop_config_paths(local / "Claude-3p", {{roaming / "Claude"}});
    }
    // Every Claude Desktop file's text ("" for a missing one).
    std::map<std::filesystem::path, std::string> desktop_texts() const {
        std::map<std::filesystem::path, std::string> out;
        const auto paths = desktop_paths();
        out[paths.entry_file] = read_text(paths.entry_file);
        out[paths.meta_file] = read_text(paths.meta_file);
        for (const auto& f : paths.config_files) out[f] = read_text(f);
        return out;
    }

    TempDir tmp{"claude-apps"};
    std::filesystem::path home = tmp / "home";
    std::filesystem::path bin = tmp / "bin";
    std::filesystem::path local = home / ".local/share";
    std::filesystem::path roaming = home / ".config";
    std::filesystem::path claude_dir = home / ".claude";
    std::filesystem::path settings = claude_dir / "settings.json";
    std::filesystem::path data_root = tmp / "root";
    std::filesystem::path connect = data_root / "state/connect";
    ScopedEnv home_env{"HOME", home.string()};
    ScopedEnv path_env{"PATH", bin.string()};
    ScopedEnv data_env{"XDG_DATA_HOME", local.string()};
    ScopedEnv config_env{"XDG_CONFIG_HOME", roaming.string()};
    ScopedEnv claude_env{"CLAUDE_CONFIG_DIR", claude_dir.string()};
    ScopedEnv port_env{"TARNWICK_CLAUDE_GATEWAY_PORT", "8121"};
};

}  // namespace strell_test_support
