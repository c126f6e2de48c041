/*
 * Checks how tools are found by id, how changed files lead back to the tools and parts that own
 * them, and how a change is recorded as pending and reported to the user. Most registry tests put
 * stub tools in place for their own length, so they don't depend on what is built in; the first
 * walks the real registry instead. Records are made in memory, so no files are written.
 */
#include "core/connect/integration.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "tests/support/stub_integration.hpp"

namespace {

namespace fs = std::filesystem;
using namespace strell_core;
using namespace strell_core::connect;
using strell_test_support::StubIntegration;

std::vector<std::string_view> walk() {
    std::vector<std::string_view> ids;
    for (const ToolIntegration* i : all_integrations()) ids.push_back(i->id());
    return ids;
}

// Sets only what these tests look at. The written document is an empty object by default, which
// names no part.
ListedRecord listed(std::string tool, std::string path, boost::json::value written = boost::json::object()) {
    ListedRecord r;
    r.record.tool = std::move(tool);
    r.record.path = std::move(path);
    r.written_doc = std::move(written);
    return r;
}

TEST(Registry, BuiltInIntegrationsKeepTheirOrderAndDescriptors) {
    // Whichever integrations are built in, they come in the registry's order
    // and describe themselves with their tool's descriptor.
    std::vector<std::string_view> order;
    for (const ToolInfo* info : kToolInfos) order.push_back(info->id);
    auto next = order.begin();
    for (const ToolIntegration* i : all_integrations()) {
        // The search resumes where the last id was found, so integrations may be left out but not
        // reordered: with ids a, b, c in the table, a then c passes and c then a fails.
        next = std::find(next, order.end(), i->id());
        ASSERT_NE(next, order.end()) << i->id() << " is out of order or unknown";
        // Compares addresses, so an equal copy of the descriptor wouldn't do.
        EXPECT_EQ(&i->info(), find_tool_info(i->id()));
    }
}

TEST(Registry, LookupByExactId) {
    const StubIntegration opencode(kOpenCodeInfo), claude(kClaudeInfo), codex(kCodexInfo);
    // The walk follows the order given here. The stubs are declared first because the registration
    // holds pointers to them and must end before they do.
    ScopedIntegrations registered({&opencode, &claude, &codex});
    EXPECT_EQ(walk(), (std::vector<std::string_view>{"opencode", "claude", "codex"}));

    EXPECT_EQ(integration_for_tool("claude"), &claude);
    EXPECT_EQ(integration_for_tool("codex"), &codex);
    EXPECT_EQ(integration_for_tool("opencode"), &opencode);
    // Near misses in letter case, with a suffix or with a trailing space must not match.
    for (std::string_view other : {"Claude", "codex:chatgpt", "openwhispr", "", "codex "})
        EXPECT_EQ(integration_for_tool(other), nullptr) << other;
    EXPECT_EQ(claude.label(), "Claude");
}

TEST(Registry, ToolsOfFiles) {
    const StubIntegration opencode(kOpenCodeInfo), claude(kClaudeInfo, "part"), codex(kCodexInfo);
    ScopedIntegrations registered({&opencode, &claude, &codex});
    // The result follows the order of these records, not of the updated files, which name
    // OpenCode's first. The openwhispr record shares that path but has no registered integration,
    // and Codex's file is in neither list, so neither gives an entry.
    const std::vector<ListedRecord> records = {
        listed("claude", "/h/.claude/settings.json", boost::json::object{{"part", "code"}}),
        listed("openwhispr", "/h/a/b/opencode.json"),
        listed("opencode", "/h/a//b/opencode.json"),
        listed("codex", "/h/.codex/config.toml"),
        listed("claude", "/h/desktop/profile.json", boost::json::object{{"part", "desktop"}}),
    };
    const std::vector<fs::path> updated = {"/h/a/b/opencode.json", "/h/.claude/settings.json"};
    // Two spellings of one path must give a single entry.
    const std::vector<fs::path> finished = {"/h/desktop/./profile.json", "/h/desktop/profile.json"};
    EXPECT_EQ(tools_of_files(records, updated, finished),
              (std::vector<ToolPart>{{"claude", "code"}, {"opencode", std::nullopt}, {"claude", "desktop"}}));
    EXPECT_TRUE(tools_of_files(records, {}, {}).empty());
}

TEST(Registry, NewPartChange) {
    // Whole seconds, taken before the call, as a lower bound for the time in the change.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const state::Pending p = new_part_change("claude", "code", state::PendingDisconnect{});
    const std::string pid = "-" + std::to_string(::getpid());
    ASSERT_TRUE(p.id.ends_with(pid)) << p.id;
    const std::string ns = p.id.substr(0, p.id.size() - pid.size());
    EXPECT_EQ(ns.find_first_not_of("0123456789"), std::string::npos) << p.id;
    // The id is nanoseconds, a dash and the process id. Cut to seconds, 1760000000123456789 gives
    // 1760000000, which must equal since, so both have to come from one reading of the clock.
    EXPECT_EQ(std::stoull(ns) / 1'000'000'000, p.since);
    EXPECT_EQ(p.tool, "claude");
    EXPECT_EQ(p.part, "code");
    EXPECT_TRUE(std::holds_alternative<state::PendingDisconnect>(p.change));
    EXPECT_GE(p.since, static_cast<std::uint64_t>(before));
    EXPECT_FALSE(p.dir);
    EXPECT_FALSE(p.operation);
}

TEST(Registry, PrintChangeOutcome) {
    ChangeReport report;
    report.done = {"Connected OpenCode.", "Wrote ~/.config/opencode/opencode.json."};
    report.next = {"New sessions use qwen."};
    report.notes = {"OpenCode wasn't found"};
    report.warnings = {"a key was changed by hand"};

    // One stream for both shows the order between them.
    std::ostringstream both;
    // Notes come first, then what was done, what comes next, and the warnings last.
    print_change_outcome(report, both, both);
    EXPECT_EQ(both.str(),
              "note: OpenCode wasn't found\nConnected OpenCode.\nWrote ~/.config/opencode/opencode.json.\n"
              "New sessions use qwen.\nwarning: a key was changed by hand\n");

    std::ostringstream out, err;
    // With two streams, done and next go to the first, notes and warnings to the second, each with
    // its prefix.
    print_change_outcome(report, out, err);
    EXPECT_EQ(out.str(), "Connected OpenCode.\nWrote ~/.config/opencode/opencode.json.\nNew sessions use qwen.\n");
    EXPECT_EQ(err.str(), "note: OpenCode wasn't found\nwarning: a key was changed by hand\n");

    std::ostringstream quiet;
    print_change_outcome({}, quiet, quiet);
    EXPECT_EQ(quiet.str(), "");
}

}  // namespace
