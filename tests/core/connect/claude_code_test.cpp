#include "core/connect/claude_code.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json/write.hpp"
#include "tests/support/connect_lock_hold.hpp"
#include "tests/support/scoped_env.hpp"

using strell_test_support::hold_connect_lock;

namespace strell_core::connect {
namespace {

namespace fs = std::filesystem;
using strell_test_support::read_text;
using strell_test_support::write_text;

constexpr std::string_view kGateway = "http://127.0.0.1:8120";

ServingModel served(std::string name, std::optional<std::uint32_t> window, ServedFrom from = served_from::ThisDevice{}) {
    ServingModel m;
    m.name = std::move(name);
    m.context_window = window;
    m.served_from = std::move(from);
    return m;
}

std::string env_value(const std::vector<ConfigEdit>& edits, std::string_view name) {
    for (const auto& e : edits)
        if (e.keys.size() == 2 && e.keys[1] == name) return std::string(e.value.as_string());
    return "<absent>";
}

std::vector<std::string> picker_models(const std::vector<ConfigEdit>& edits) {
    std::vector<std::string> out;
    for (const auto& o : edits.back().value.at("options").as_array()) out.emplace_back(o.at("model").as_string());
    return out;
}

TEST(ClaudeCodeEdits, TableOrderWithAndWithoutAChosenEntry) {
    const std::vector<ServingModel> models = {served("qwen", 200000, served_from::Policy{})};
    const auto full = claude_code_env_edits(kGateway, models, "qwen", std::nullopt);
    std::vector<std::string> names;
    for (const auto& e : full) names.push_back(e.keys.size() == 2 ? e.keys[0] + "." + e.keys[1] : e.keys[0]);
    const std::vector<std::string> want = {
        "env.ANTHROPIC_BASE_URL", "env.ANTHROPIC_AUTH_TOKEN", "env.ANTHROPIC_DEFAULT_MODEL",
        "env.ANTHROPIC_DEFAULT_HAIKU_MODEL", "env.ANTHROPIC_DEFAULT_SONNET_MODEL", "env.ANTHROPIC_DEFAULT_OPUS_MODEL",
        "env.ANTHROPIC_DEFAULT_FABLE_MODEL", "env.ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME",
        "env.ANTHROPIC_DEFAULT_SONNET_MODEL_NAME", "env.ANTHROPIC_DEFAULT_OPUS_MODEL_NAME",
        "env.ANTHROPIC_DEFAULT_FABLE_MODEL_NAME", "env.ANTHROPIC_DEFAULT_HAIKU_MODEL_DESCRIPTION",
        "env.ANTHROPIC_DEFAULT_SONNET_MODEL_DESCRIPTION", "env.ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION",
        "env.ANTHROPIC_DEFAULT_FABLE_MODEL_DESCRIPTION", "env.ANTHROPIC_API_KEY", "env.ANTHROPIC_MODEL",
        "env.CLAUDE_CODE_USE_BEDROCK", "env.CLAUDE_CODE_USE_VERTEX", "env.CLAUDE_CODE_USE_FOUNDRY",
        "env.CLAUDE_CODE_MAX_CONTEXT_TOKENS", "env.CLAUDE_CODE_MAX_OUTPUT_TOKENS", "env.DISABLE_TELEMETRY",
        "env.DISABLE_ERROR_REPORTING", "env.CLAUDE_CODE_AUTO_MODE_SERVER", "modelPicker"};
    EXPECT_EQ(names, want);
    EXPECT_EQ(env_value(full, "ANTHROPIC_AUTH_TOKEN"), "pelorn-sidecar");
    EXPECT_EQ(env_value(full, "ANTHROPIC_DEFAULT_FABLE_MODEL"), "qwen");
    EXPECT_EQ(env_value(full, "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME"), "qwen via Tarnwick");
    EXPECT_EQ(env_value(full, "ANTHROPIC_DEFAULT_HAIKU_MODEL_DESCRIPTION"), "Routed by policy");
    EXPECT_EQ(env_value(full, "ANTHROPIC_API_KEY"), "");
    EXPECT_EQ(json::to_text(full.back().value),
              R"({"options":[{"model":"qwen","label":"qwen via Tarnwick","description":"Routed by policy"}],)"
              R"("replaceBuiltInOptions":true})");

    // A chosen name no served model has: no labels or descriptions.
    const auto bare = claude_code_env_edits(kGateway, models, "other", std::nullopt);
    EXPECT_EQ(bare.size(), 18u);
    EXPECT_EQ(env_value(bare, "ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME"), "<absent>");
    EXPECT_EQ(env_value(bare, "ANTHROPIC_DEFAULT_MODEL"), "other");
}

TEST(ClaudeCodeEdits, PickerAndLimits) {
    struct Case {
        const char* what;
        std::vector<ServingModel> models;
        std::string chosen;
        std::optional<std::string> current;
        std::vector<std::string> picker;
        std::string context, output;
    };
    const Case cases[] = {
        {"a large chosen model and one of 64K", {served("big", 200000), served("mid", 65536)}, "big", {},
         {"big", "mid"}, "65536", "16384"},
        {"one model of unknown window", {served("tiny", std::nullopt)}, "tiny", {}, {"tiny"}, "32768", "8192"},
        {"at 128K the output limit reaches its cap", {served("q", 131072)}, "q", {}, {"q"}, "131072", "32768"},
        {"the user's /model pick stays and lowers the limit", {served("big", 200000), served("small", 16384)}, "big",
         "small", {"big", "small"}, "16384", "4096"},
        {"an unknown window neither chosen nor current is left out",
         {served("big", 200000), served("odd", std::nullopt), served("small", 16384)}, "big", {}, {"big"}, "200000",
         "32768"},
    };
    for (const Case& c : cases) {
        const auto edits = claude_code_env_edits(kGateway, c.models, c.chosen, c.current);
        EXPECT_EQ(picker_models(edits), c.picker) << c.what;
        EXPECT_EQ(env_value(edits, "CLAUDE_CODE_MAX_CONTEXT_TOKENS"), c.context) << c.what;
        EXPECT_EQ(env_value(edits, "CLAUDE_CODE_MAX_OUTPUT_TOKENS"), c.output) << c.what;
        EXPECT_TRUE(edits.back().value.at("replaceBuiltInOptions").as_bool());
    }
}

TEST(ClaudeCodeEdits, ContextNotesAndPlan) {
    const std::string ask = "; Claude Code needs 64K or more. Raise it in the model's settings.";
    const std::string best =
        "; Claude Code works best with 128K or more: a long session compacts sooner, and an open one at once when it "
        "switches to this model. Raise it in the model's settings if it fits.";
    struct Case {
        std::optional<std::uint32_t> window;
        std::optional<std::string> note;
    };
    const Case cases[] = {
        {65535, "qwen has 64K of context" + ask},
        {65536, "qwen has 64K of context" + best},
        {131071, "qwen has 128K of context" + best},
        {131072, std::nullopt},
        {std::nullopt, "qwen has 32K of context" + ask},
        {100000, "qwen has 98K of context" + best},
    };
    for (const Case& c : cases) EXPECT_EQ(claude_context_note(served("qwen", c.window)), c.note);

    const std::vector<ServingModel> models = {served("qwen", 65535), served("llama", 131072)};
    auto plan = plan_claude_code_connect(kGateway, models, "qwen", std::nullopt);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->model, "qwen");
    EXPECT_EQ(plan->notes, std::vector<std::string>{"qwen has 64K of context" + ask});
    EXPECT_EQ(plan->edits.size(), 26u);
    EXPECT_EQ(plan_claude_code_connect(kGateway, models, "nope", std::nullopt).error().code(), "model_not_offered");
    EXPECT_EQ(plan_claude_code_connect(kGateway, {}, std::nullopt, std::nullopt).error().code(), "no_model_served");
}

TEST(ClaudeCodeEdits, RefreshKeepsTheConnectTimeAddress) {
    const std::vector<ServingModel> models = {served("a", 200000), served("b", 200000)};
    const auto written = boost::json::parse(
        R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:9999","ANTHROPIC_DEFAULT_MODEL":"b"}})");
    auto edits = refresh_claude_code_edits(written, boost::json::parse(R"({"model":"a"})"), models, std::nullopt);
    ASSERT_TRUE(edits);
    EXPECT_EQ(env_value(*edits, "ANTHROPIC_BASE_URL"), "http://127.0.0.1:9999");
    EXPECT_EQ(env_value(*edits, "ANTHROPIC_DEFAULT_MODEL"), "b") << "the written model while it serves";
    EXPECT_EQ(env_value(*refresh_claude_code_edits(written, nullptr, models, "a"), "ANTHROPIC_DEFAULT_MODEL"), "a");

    EXPECT_FALSE(refresh_claude_code_edits(boost::json::parse(R"({"env":{"ANTHROPIC_BASE_URL":8120}})"), nullptr,
                                           models, std::nullopt));
    EXPECT_FALSE(refresh_claude_code_edits(boost::json::parse(R"({"env":[]})"), nullptr, models, std::nullopt));
    EXPECT_FALSE(refresh_claude_code_edits(written, nullptr, {}, std::nullopt)) << "nothing serves";
}

TEST(ClaudeCodeEdits, OfferedNames) {
    const auto doc = boost::json::parse(
        R"({"env":{"ANTHROPIC_DEFAULT_MODEL":"a"},"modelPicker":{"options":[{"model":"b"},7,{"model":3},{"x":"c"}]}})");
    EXPECT_TRUE(names_offered_model(doc, "a"));
    EXPECT_TRUE(names_offered_model(doc, "b"));
    EXPECT_FALSE(names_offered_model(doc, "c"));
    EXPECT_FALSE(names_offered_model(doc, "B"));
    EXPECT_FALSE(names_offered_model(boost::json::parse("[]"), "a"));
}

// A settings.json in a private Claude folder, written through the journal.
class ClaudeSettingsFile : public ::testing::Test {
protected:
    Result<void> connect(std::string_view model = "qwen") {
        const auto edits = claude_code_env_edits(kGateway, models_, model, std::nullopt);
        return write_config_journalled(hold_connect_lock(connect_), connect_, {"claude", settings_, edits});
    }
    std::vector<std::string> env_names() {
        std::vector<std::string> out;
        const auto doc = boost::json::parse(read_text(settings_));
        for (const auto& [k, v] : doc.at("env").as_object())
            out.emplace_back(k);
        return out;
    }

    strell_test_support::TempDir tmp_{"claude-code"};
    strell_test_support::ScopedEnv home_{"HOME", tmp_.path().string()};
    fs::path connect_ = tmp_ / "state/connect";
    fs::path settings_ = tmp_ / ".claude/settings.json";
    std::vector<ServingModel> models_ = {served("qwen", 131072), served("llama", 200000)};
};

TEST_F(ClaudeSettingsFile, ConnectWritesEnvInTableOrderAndKeepsTheRest) {
    write_text(settings_, R"j({"theme": "dark", "permissions": {"allow": ["Bash(ls:*)"]}})j");
    ASSERT_TRUE(connect());
    auto names = env_names();
    std::vector<std::string> want;
    for (const auto& e : claude_code_env_edits(kGateway, models_, "qwen", std::nullopt))
        if (e.keys.size() == 2) want.push_back(e.keys[1]);
    EXPECT_EQ(names, want);
    const auto doc = boost::json::parse(read_text(settings_));
    EXPECT_EQ(doc.at("theme"), "dark");
    EXPECT_EQ(doc.at("modelPicker").at("options").as_array().size(), 2u);
}

TEST_F(ClaudeSettingsFile, AnExistingEnvKeepsItsMembersAndPlaces) {
    write_text(settings_, "{\n  \"env\": {\n    \"EDITOR\": \"vim\",\n    \"ANTHROPIC_API_KEY\": \"sk-ant-secret\",\n"
                          "    \"ANTHROPIC_BASE_URL\": \"https://example.invalid\"\n  }\n}\n");
    ASSERT_TRUE(connect());
    const auto names = env_names();
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
              (std::vector<std::string>{"EDITOR", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN"}));
    const auto doc = boost::json::parse(read_text(settings_));
    EXPECT_EQ(doc.at("env").at("EDITOR"), "vim");
    EXPECT_EQ(doc.at("env").at("ANTHROPIC_API_KEY"), "") << "emptied, not removed";

    // The old key is kept only in the record, which only this account reads.
    EXPECT_EQ(read_text(settings_).find("sk-ant-secret"), std::string::npos);
    const fs::path record = record_file_path(connect_, "claude", settings_);
    EXPECT_NE(read_text(record).find("sk-ant-secret"), std::string::npos);
    EXPECT_EQ(fs::status(record).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ClaudeSettingsFile, AnEnvThatIsNoObjectStopsTheConnect) {
    const std::string text = "{\"env\": [\"A=1\"]}\n";
    write_text(settings_, text);
    auto r = connect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "config key env isn't an object");
    EXPECT_EQ(read_text(settings_), text);
}

TEST_F(ClaudeSettingsFile, PutBackResetsAModelPickOnlyWhenItWasOffered) {
    struct Case {
        const char* what;
        std::optional<std::string> before;  // the file before the connect
        std::string pick;
        std::string want_model;  // after the put-back, "<absent>" for none
    };
    const Case cases[] = {
        {"the earlier value comes back", R"({"model": "opus", "z": 1})", "llama", R"("opus")"},
        {"no model before: it goes", R"({"z": 1})", "qwen", "<absent>"},
        {"no file before: it goes with the file", std::nullopt, "qwen", "<gone>"},
        {"a pick never offered stays", R"({"model": "opus"})", "haiku", R"("haiku")"},
    };
    for (const Case& c : cases) {
        fs::remove_all(tmp_ / ".claude");
        fs::remove_all(connect_);
        if (c.before) write_text(settings_, *c.before);
        ASSERT_TRUE(connect()) << c.what;
        // Claude Code's own /model write, with a user's edit beside it.
        auto doc = boost::json::parse(read_text(settings_)).as_object();
        doc["model"] = c.pick;
        doc["y"] = 2;
        write_text(settings_, json::to_text(doc, true));

        auto out = put_back_claude_code_settings(hold_connect_lock(connect_), connect_, settings_);
        ASSERT_TRUE(out) << c.what << ": " << out.error().to_string();
        if (c.want_model == "<gone>") {
            // The user's edit keeps the file; only the journal's keys went.
            const auto after = boost::json::parse(read_text(settings_)).as_object();
            EXPECT_FALSE(after.contains("model")) << c.what;
            continue;
        }
        const auto after = boost::json::parse(read_text(settings_)).as_object();
        const auto* model = after.if_contains("model");
        EXPECT_EQ(model ? json::to_text(*model) : "<absent>", c.want_model) << c.what;
        EXPECT_FALSE(after.contains("env")) << c.what;
        EXPECT_EQ(read_text(settings_).back(), '}') << "the file's own end, without a line feed, stays";
    }
}

TEST_F(ClaudeSettingsFile, ADamagedRecordFailsBeforeAnythingIsPutBack) {
    write_text(settings_, R"({"z": 1})");
    ASSERT_TRUE(connect());
    const std::string connected = read_text(settings_);
    write_text(record_file_path(connect_, "claude", settings_), "{\"tool\": ");
    auto out = put_back_claude_code_settings(hold_connect_lock(connect_), connect_, settings_);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), CoreErrorKind::Json);
    EXPECT_EQ(read_text(settings_), connected);

    // Without a record nothing is done.
    fs::remove(record_file_path(connect_, "claude", settings_));
    EXPECT_EQ(put_back_claude_code_settings(hold_connect_lock(connect_), connect_, settings_).value(),
              PutBack::NoRecord);
}

TEST_F(ClaudeSettingsFile, SettingsJsonIsReadStrictly) {
    EXPECT_TRUE(read_settings_json(settings_).is_null()) << "missing";
    write_text(settings_, "{\"a\": 1} // note");
    EXPECT_TRUE(read_settings_json(settings_).is_null());
    write_text(settings_, "{\"a\": \"\xff\"}");
    EXPECT_TRUE(read_settings_json(settings_).is_null());
    write_text(settings_, " {\"a\": 1}\n");
    EXPECT_EQ(read_settings_json(settings_), boost::json::parse(R"({"a":1})"));
    // As Claude Code reads it: past a byte-order mark.
    write_text(settings_, "\xEF\xBB\xBF{\"a\": 1}\n");
    EXPECT_EQ(read_settings_json(settings_), boost::json::parse(R"({"a":1})"));
}

TEST_F(ClaudeSettingsFile, AModelPickIsResetPastAByteOrderMark) {
    const std::string original = "\xEF\xBB\xBF{\n  \"model\": \"opus\"\n}\n";
    write_text(settings_, original);
    ASSERT_TRUE(connect());
    std::string picked = read_text(settings_);
    ASSERT_TRUE(picked.starts_with("\xEF\xBB\xBF{"));
    picked.replace(picked.find("\"opus\""), 6, "\"llama\"");
    write_text(settings_, picked);
    auto out = put_back_claude_code_settings(hold_connect_lock(connect_), connect_, settings_);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(read_text(settings_), original);
}

TEST_F(ClaudeSettingsFile, FoldersAndRecordSelectors) {
    {
        strell_test_support::ScopedEnv unset{"CLAUDE_CONFIG_DIR", ""};
        EXPECT_EQ(claude_code_settings_path(), tmp_.path() / ".claude/settings.json");
    }
    strell_test_support::ScopedEnv set{"CLAUDE_CONFIG_DIR", (tmp_ / "alt").string()};
    EXPECT_EQ(claude_code_settings_path(), tmp_ / "alt/settings.json");
    EXPECT_EQ(default_claude_config_dir(), tmp_.path() / ".claude");

    ListedRecord code, desktop, other;
    code.record.tool = "claude";
    code.record.path = settings_.string();
    code.written_doc = boost::json::parse(R"({"env":{"ANTHROPIC_BASE_URL":null}})");
    code.keys_intact = true;
    desktop.record.tool = "claude";
    desktop.record.path = "/elsewhere/claude_desktop_config.json";
    desktop.written_doc = boost::json::parse(R"({"deploymentMode":"3p"})");
    other.record.tool = "codex";
    other.written_doc = code.written_doc;
    const std::vector<ListedRecord> listing = {desktop, code, other};
    EXPECT_EQ(claude_records(listing).size(), 2u);
    EXPECT_EQ(find_claude_code_record(listing)->record.path, settings_.string());
    EXPECT_EQ(claude_code_record_paths(claude_records(listing)), std::vector<std::string>{"~/.claude/settings.json"});
    code.keys_intact = false;
    EXPECT_FALSE(find_claude_code_record(std::vector{code}));
}

TEST_F(ClaudeSettingsFile, ASaveWhileTheModelPickIsResetKeepsTheSave) {
    write_text(settings_, R"({"model": "opus", "z": 1})");
    ASSERT_TRUE(connect());
    auto doc = boost::json::parse(read_text(settings_)).as_object();
    doc["model"] = "llama";
    write_text(settings_, json::to_text(doc, true));
    // Claude Code saves the file after the put-back read it for the reset.
    const std::string saved = "{\"model\": \"haiku\", \"z\": 2}\n";
    bool put_back = false;
    set_journal_step_observer([&](JournalStep step, const fs::path& file) {
        if (file != settings_) return StepVerdict::GoOn;
        if (step == JournalStep::RecordWritten) put_back = true;
        else if (step == JournalStep::Checking && put_back) write_text(settings_, saved);
        return StepVerdict::GoOn;
    });
    auto out = put_back_claude_code_settings(hold_connect_lock(connect_), connect_, settings_);
    set_journal_step_observer({});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), kConfigChanged);
    EXPECT_EQ(read_text(settings_), saved);
    EXPECT_TRUE(put_back);
    EXPECT_FALSE(fs::exists(record_file_path(connect_, "claude", settings_))) << "the put-back stays done";
}

}  // namespace
}  // namespace strell_core::connect
