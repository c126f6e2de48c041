#pragma once
// A stand-in `codex` program and a private Codex home for tests of the Codex
// integration. The program answers the two runs the agent makes: `debug
// models --bundled` prints the catalogue the test gave it (no catalogue:
// exit 1), and `debug models -c model_catalog_json=…` ends with the exit
// code the test set (0 by default) or hangs. Each run's arguments are logged
// one line each.

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fake_tools.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_test_support {

class FakeCodex {
public:
    // The program at `program`; its settings and log in `state`.
    FakeCodex(std::filesystem::path program, std::filesystem::path state)
        : program_(std::move(program)), state_(std::move(state)) {
        std::filesystem::create_directories(state_);
        std::filesystem::create_directories(program_.parent_path());
        const std::string s = state_.string();
        write_script(program_, "printf '%s\\n' \"$*\" >> '" + s + "/runs'\n" +
                                   "if [ \"$3\" = --bundled ]; then\n"
                                   "  [ -f '" + s + "/bundled.json' ] || exit 1\n"
                                   "  exec /bin/cat '" + s + "/bundled.json'\n"
                                   "fi\n"
                                   "if [ \"$3\" = -c ]; then\n"
                                   "  [ -f '" + s + "/hang' ] && exec /bin/sleep 30\n"
                                   "  [ -f '" + s + "/check-code' ] && exit \"$(/bin/cat '" + s + "/check-code')\"\n"
                                   "  exit 0\n"
                                   "fi\n"
                                   "exit 2\n");
    }

    const std::filesystem::path& program() const { return program_; }
    void prints(std::string_view catalogue) const { write_text(state_ / "bundled.json", catalogue); }
    void prints_nothing() const { std::filesystem::remove(state_ / "bundled.json"); }
    void check_exits(int code) const { write_text(state_ / "check-code", std::to_string(code)); }
    void check_hangs() const { write_text(state_ / "hang", ""); }
    // The runs so far, each as its arguments joined by spaces.
    std::vector<std::string> runs() const {
        std::vector<std::string> lines;
        std::string text = read_text(state_ / "runs");
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }
    std::size_t checks() const {
        std::size_t n = 0;
        for (const auto& r : runs()) n += r.starts_with("debug models -c model_catalog_json=");
        return n;
    }

private:
    std::filesystem::path program_;
    std::filesystem::path state_;
};

// A home of its own for Codex and the other tools: HOME, an empty
// CODEX_HOME (so ~/.codex), XDG_DATA_HOME and a PATH that holds only a
// folder of the test's.
struct CodexHome {
    TempDir tmp{"codex"};
    std::filesystem::path home = tmp / "home";
    std::filesystem::path bin = tmp / "bin";
    std::filesystem::path data = tmp / "data";
    std::filesystem::path connect = tmp / "state/connect";
    std::filesystem::path codex_dir = home / ".codex";
    std::filesystem::path toml = codex_dir / "config.toml";
    std::filesystem::path catalogue = codex_dir / "tarnwick-models.json";
    std::filesystem::path note = connect / "codex-catalog.sha256";
    ScopedEnv home_env{"HOME", home.string()};
    ScopedEnv codex_env{"CODEX_HOME", std::string()};
    ScopedEnv data_env{"XDG_DATA_HOME", data.string()};
    ScopedEnv path_env{"PATH", bin.string()};

    CodexHome() {
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(bin);
    }
    // A stand-in `codex` on the PATH.
    FakeCodex codex_on_path() const { return FakeCodex(bin / "codex", tmp / "codex-on-path"); }
    // One in the desktop app's folder of the version `entry`.
    FakeCodex codex_in_app(const std::string& entry) const {
        return FakeCodex(data / "OpenAI/Codex/bin" / entry / "codex", tmp / ("codex-app-" + entry));
    }
};

// A config.toml as a user keeps it.
inline constexpr std::string_view kUsersCodexConfig =
    "# My Codex settings\n"
    "model = \"gpt-5\"\n"
    "model_reasoning_effort = \"high\"   # think harder\n"
    "approval_policy  =  'on-request'\n"
    "\n"
    "[model_providers.openai]\n"
    "name = \"OpenAI\"\n"
    "base_url = \"https://api.openai.com/v1\"\n"
    "\n"
    "[profiles.work]\n"
    "model = \"o3\" # for work\n"
    "\n"
    "[mcp_servers.docs]\n"
    "command = \"npx\"\n"
    "args = [\"-y\", \"docs-server\"]\n"
    "\n"
    "[projects.\"/home/u/my app\"]\n"
    "trust_level = \"trusted\"\n";

// Codex's own catalogue, cut down: two listed models that can be the
// template (the first of higher priority), one hidden.
inline constexpr std::string_view kBundledCodexCatalog = R"({
  "models": [
    {"slug": "gpt-5-codex", "display_name": "gpt-5-codex", "description": "Codex's own", "visibility": "list",
     "priority": 5, "base_instructions": "You are Codex.", "experimental_supported_tools": [],
     "model_specialty": null, "default_reasoning_level": "medium",
     "supported_reasoning_levels": [{"effort": "low"}], "supports_reasoning_effort_updates": true,
     "context_window": 272000, "truncation_policy": {"mode": "tokens", "limit": 10000}},
    {"slug": "gpt-5", "visibility": "list", "priority": 2, "base_instructions": "You are GPT-5.",
     "experimental_supported_tools": []},
    {"slug": "codex-mini", "visibility": "hide", "priority": 9, "base_instructions": "Old.",
     "experimental_supported_tools": []}
  ]
})";

}  // namespace strell_test_support
