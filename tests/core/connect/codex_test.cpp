// What the agent knows of Codex's files: its home, its programs, the edits
// of config.toml (applied to a user's file through the journal), the plan's
// warnings and the refresh's choice of model.

#include "core/connect/codex.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <functional>

#include "core/connect/config_doc.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/listing.hpp"
#include "tests/support/codex_stand_in.hpp"
#include "tests/support/connect_lock_hold.hpp"

using strell_test_support::hold_connect_lock;

namespace {

namespace fs = std::filesystem;
using namespace strell_core;
using namespace strell_core::connect;
using strell_test_support::CodexHome;
using strell_test_support::kUsersCodexConfig;
using strell_test_support::read_text;
using strell_test_support::ScopedEnv;
using strell_test_support::write_text;

// Calls the functions of codex.hpp directly, without the integration around them.
// codex_config_edits() gives an ordered list of key changes, the journal writes them into a
// config.toml and keeps a record, and put_config_back() undoes them from that record.
// plan_codex_connect() adds the choice of model and the warnings, and refresh_codex_edits()
// chooses again from the document written before and the one there now. Tests that touch files or
// the environment do so through a CodexHome, and the small helpers here build models and make
// lists of edits easy to compare.
ServingModel serving(std::string name, std::optional<std::uint32_t> context = std::nullopt,
                     CallsTools tools = CallsTools::Unknown) {
    ServingModel m;
    m.name = std::move(name);
    m.context_window = context;
    m.calls_tools = tools;
    return m;
}

// Joins the parts of each key with dots, so {"model_providers", "tarnwick", "name"} becomes
// "model_providers.tarnwick.name". The order of the edits is kept, so comparing the result checks
// that as well.
std::vector<std::string> joined_keys(const std::vector<ConfigEdit>& edits) {
    std::vector<std::string> keys;
    for (const ConfigEdit& e : edits) {
        std::string k;
        for (const auto& part : e.keys) k += (k.empty() ? "" : ".") + part;
        keys.push_back(k);
    }
    return keys;
}

// Matches keys of a single part, so "model" finds the top-level setting and not one inside a
// table. The pointer leads into `edits` and is good while that vector lives unchanged; it is null
// when there is no such edit.
const ConfigEdit* edit_of(const std::vector<ConfigEdit>& edits, std::string_view key) {
    for (const ConfigEdit& e : edits)
        if (e.keys.size() == 1 && e.keys[0] == key) return &e;
    return nullptr;
}

TEST(CodexFiles, HomeIsCodexHomeWhenSetElseDotCodexInTheProfile) {
    CodexHome h;
    EXPECT_EQ(codex_home_dir(), h.codex_dir) << "an empty CODEX_HOME counts as unset";
    EXPECT_EQ(codex_config_path(), h.toml);
    {
        // The block ends the override, so that the checks after it run with CODEX_HOME unset again
        // and depend on HOME alone.
        ScopedEnv set{"CODEX_HOME", (h.tmp / "elsewhere").string()};
        // CODEX_HOME is the folder itself; no ".codex" is added below it.
        EXPECT_EQ(codex_config_path(), h.tmp / "elsewhere/config.toml");
    }
    ScopedEnv no_home{"HOME", std::nullopt};
    EXPECT_EQ(codex_home_dir(), std::nullopt);
    EXPECT_EQ(codex_config_path(), std::nullopt);
    // Having no home folder counts as not installed, not as an error.
    EXPECT_FALSE(codex_is_installed());
}

TEST(CodexFiles, InstalledWithAProgramOrARealHomeFolder) {
    CodexHome h;
    EXPECT_FALSE(codex_is_installed());
    fs::create_directories(h.tmp / "dotfiles/codex");
    fs::create_directory_symlink(h.tmp / "dotfiles/codex", h.codex_dir);
    EXPECT_FALSE(codex_is_installed()) << "a link to a folder isn't Codex's home folder";
    // Removes the link and not the folder it leads to, which frees the name for a real folder.
    fs::remove(h.codex_dir);
    fs::create_directories(h.codex_dir);
    EXPECT_TRUE(codex_is_installed());
    // With the folder gone again, the next answer can only come from the program in the desktop
    // app's folder.
    fs::remove(h.codex_dir);
    h.codex_in_app("1.0");
    EXPECT_TRUE(codex_is_installed());
}

TEST(CodexFiles, ProgramsAreThePathsHitThenTheDesktopAppsNewest) {
    CodexHome h;
    EXPECT_TRUE(find_codex_executables().empty());
    const fs::path older = h.codex_in_app("1.0").program();
    const fs::path newer = h.codex_in_app("2.0").program();
    const auto now = fs::file_time_type::clock::now();
    // Both programs were written moments ago, so their times are set by hand to make the order
    // certain.
    fs::last_write_time(older, now - std::chrono::hours(2));
    fs::last_write_time(newer, now - std::chrono::hours(1));
    // A version folder without a program must be passed over, although it was made last.
    fs::create_directories(h.data / "OpenAI/Codex/bin/empty");
    // Of the desktop app's versions only the newest is given; the older one isn't kept as a second
    // choice.
    EXPECT_EQ(find_codex_executables(), std::vector<fs::path>{newer});

    const fs::path on_path = h.codex_on_path().program();
    EXPECT_EQ(find_codex_executables(), (std::vector<fs::path>{on_path, newer}));

    // Equal times: the entry the listing gives later wins.
    fs::last_write_time(older, now - std::chrono::hours(1));
    // The order of a directory listing isn't specified, so the expected winner is found by walking
    // the same folder the same way. "empty" has no program and is skipped here too.
    std::vector<fs::path> listed;
    for (const auto& e : fs::directory_iterator(h.data / "OpenAI/Codex/bin"))
        if (fs::exists(e.path() / "codex")) listed.push_back(e.path() / "codex");
    EXPECT_EQ(find_codex_executables(), (std::vector<fs::path>{on_path, listed.back()}));

    // The same program reached through PATH is listed once.
    fs::remove(on_path);
    fs::create_symlink(listed.back(), on_path);
    // Both paths lead to one file, and the one found through PATH is kept, as the link's own path
    // and not its target.
    EXPECT_EQ(find_codex_executables(), std::vector<fs::path>{on_path});

    // The newest being a link leaves the desktop app's folder out.
    fs::remove(on_path);
    const fs::path linked = h.data / "OpenAI/Codex/bin/3.0/codex";
    fs::create_directories(linked.parent_path());
    fs::create_symlink(newer, linked);
    // The two real programs are still there, so the empty answer shows that the search doesn't
    // fall back to the next one.
    EXPECT_TRUE(find_codex_executables().empty());
}

TEST(CodexEdits, OnAUsersFileOnlyTheirKeysChangeAndADisconnectGivesTheBytesBack) {
    CodexHome h;
    const std::vector<ServingModel> models = {serving("qwen", std::nullopt, CallsTools::Yes)};
    const auto without = codex_config_edits("http://127.0.0.1:8100/v1", models, "qwen", std::nullopt);
    // The same settings with and without a catalogue. The path makes the only difference between
    // the two lists, one more edit.
    const auto with = codex_config_edits("http://127.0.0.1:8100/v1", models, "qwen", h.catalogue);
    const std::vector<std::string> nine = {"model_provider",
                                           "model",
                                           "model_context_window",
                                           "model_reasoning_effort",
                                           "model_providers.tarnwick.name",
                                           "model_providers.tarnwick.base_url",
                                           "model_providers.tarnwick.wire_api",
                                           "model_providers.tarnwick.stream_idle_timeout_ms",
                                           "memories.generate_memories"};
    EXPECT_EQ(joined_keys(without), nine);
    std::vector<std::string> ten = nine;
    // The catalogue's key goes in at index 4, right after the top-level settings, and moves the
    // provider's keys up by one. Without a catalogue the base_url is at 5, with one at 6; other
    // tests rely on these positions.
    ten.insert(ten.begin() + 4, "model_catalog_json");
    EXPECT_EQ(joined_keys(with), ten);
    EXPECT_EQ(with[4].value, boost::json::value(h.catalogue.string()));
    // The model gave no context window, so 32768 is written in its place.
    EXPECT_EQ(with[2].value, boost::json::value(32768)) << "an unknown window";

    write_text(h.toml, kUsersCodexConfig);
    ASSERT_TRUE(write_config_journalled(hold_connect_lock(h.connect), h.connect, {"codex", h.toml, with}));
    // The model changes on its own line and the user's model_reasoning_effort line is gone. New
    // top-level keys go before the first table header, since after one they would belong to that
    // table. The new provider follows the existing one and [memories] comes last; the user's
    // spacing, comments and other tables stay as they were.
    EXPECT_EQ(read_text(h.toml),
              "# My Codex settings\n"
              "model = \"qwen\"\n"
              "approval_policy  =  'on-request'\n"
              "model_provider = \"tarnwick\"\n"
              "model_context_window = 32768\n"
              "model_catalog_json = \"" + h.catalogue.string() + "\"\n"
              "\n"
              "[model_providers.openai]\n"
              "name = \"OpenAI\"\n"
              "base_url = \"https://api.openai.com/v1\"\n"
              "\n"
              "[model_providers.tarnwick]\n"
              "name = \"Tarnwick Strell\"\n"
              "base_url = \"http://127.0.0.1:8100/v1\"\n"
              "wire_api = \"responses\"\n"
              "stream_idle_timeout_ms = 1800000\n"
              "\n"
              "[profiles.work]\n"
              "model = \"o3\" # for work\n"
              "\n"
              "[mcp_servers.docs]\n"
              "command = \"npx\"\n"
              "args = [\"-y\", \"docs-server\"]\n"
              "\n"
              "[projects.\"/home/u/my app\"]\n"
              "trust_level = \"trusted\"\n"
              "\n"
              "[memories]\n"
              "generate_memories = false\n");
    auto back = put_config_back(hold_connect_lock(h.connect), h.connect, "codex", h.toml);
    ASSERT_TRUE(back) << back.error();
    // Nothing changed the file after the write, so it can go back whole, including the reasoning
    // effort line that was taken out.
    EXPECT_EQ(*back, PutBack::Restored);
    EXPECT_EQ(read_text(h.toml), kUsersCodexConfig);

    // The user changes a key of their own: only the journal's keys go back.
    ASSERT_TRUE(write_config_journalled(hold_connect_lock(h.connect), h.connect, {"codex", h.toml, without}));
    std::string edited = read_text(h.toml);
    // 12 is the length of 'on-request' with its quotes. The edit makes the file differ from what
    // the journal wrote, which rules out putting it back whole.
    edited.replace(edited.find("'on-request'"), 12, "'never'");
    write_text(h.toml, edited);
    back = put_config_back(hold_connect_lock(h.connect), h.connect, "codex", h.toml);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, PutBack::KeysPutBack);
    // The user's reasoning effort comes back on its own line, as it stood.
    std::string expected(kUsersCodexConfig);
    // The same edit made to the original text: the user's change is all that may differ after the
    // put back.
    expected.replace(expected.find("'on-request'"), 12, "'never'");
    EXPECT_EQ(read_text(h.toml), expected);
}

TEST(CodexEdits, CodexRewritingItsModelKeepsTheConnectionIntactAndAPutBackTakesBothKeys) {
    CodexHome h;
    const std::vector<ServingModel> models = {serving("qwen"), serving("llama")};
    write_text(h.toml, kUsersCodexConfig);
    ASSERT_TRUE(write_config_journalled(
        hold_connect_lock(h.connect), h.connect,
        {"codex", h.toml, codex_config_edits("http://127.0.0.1:8100/v1", models, "qwen", std::nullopt)}));
    // What Codex's /model does: a new model and a reasoning effort.
    std::string text = read_text(h.toml);
    // 14 is the length of model = "qwen". Codex's own effort line lands just below the model,
    // while the journal had removed the user's.
    text.replace(text.find("model = \"qwen\""), 14, "model = \"llama\"\nmodel_reasoning_effort = \"low\"");
    write_text(h.toml, text);

    auto listed = list_connect_records(h.connect);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    // Both the model and the effort differ from what was written, yet the record stays intact:
    // these are keys that Codex changes by itself, and they don't mean that the connection was
    // broken.
    EXPECT_EQ(listed->front().state, RecordState::Intact);

    // Both go back where Codex left them, though the user's value of each.
    auto back = put_config_back(hold_connect_lock(h.connect), h.connect, "codex", h.toml);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, PutBack::KeysPutBack);
    std::string expected(kUsersCodexConfig);
    // The 17 characters are the comment with the three spaces before it. The user's value returns
    // on the line Codex wrote, and that line had no comment, so the comment is the one thing lost.
    expected.replace(expected.find("   # think harder"), 17, "");
    EXPECT_EQ(read_text(h.toml), expected);
}

// Warnings don't stop a plan: each case gets its model and its edits. One model is offered and
// none is named, so that one is chosen.
TEST(CodexPlan, WarnsOfModelsThatCantCallToolsOrHaveLittleContext) {
    struct Case {
        const char* what;
        ServingModel model;
        std::vector<std::string> warnings;
    };
    const std::string tools =
        "qwen can't call tools, which Codex needs to read files, edit them and run commands. Pick a model that can.";
    const auto context = [](const char* k) {
        return "qwen has " + std::string(k) + " of context; Codex works best with 32K or more. Raise it in the "
               "model's settings.";
    };
    // The size shown is the window divided by 1024 and rounded: 32600 gives 31.8 and so 32K, 8000
    // gives 8K, 500 gives 0K. The limit is checked on the exact number, which is why 32767 is
    // warned about as "32K" while 32768 isn't. Unknown tools or an unknown window draw no warning.
    const std::vector<Case> cases = {
        {"no tools", serving("qwen", 65536, CallsTools::No), {tools}},
        {"tools unknown, window unknown", serving("qwen"), {}},
        {"just under the floor", serving("qwen", 32767, CallsTools::Yes), {context("32K")}},
        {"rounds to 32K", serving("qwen", 32600), {context("32K")}},
        {"tiny", serving("qwen", 500), {context("0K")}},
        {"at the floor", serving("qwen", 32768, CallsTools::Yes), {}},
        {"both, tools first", serving("qwen", 8000, CallsTools::No), {tools, context("8K")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<ServingModel> models = {c.model};
        auto plan = plan_codex_connect("http://x/v1", models, std::nullopt, std::nullopt);
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->model, "qwen");
        EXPECT_EQ(plan->warnings, c.warnings);
        // A fatal check, because the next line reads through the pointer.
        ASSERT_NE(edit_of(plan->edits, "model_context_window"), nullptr);
        // A small window is written as it is, not raised to the recommended size; 32768 stands in
        // only where the window is unknown.
        EXPECT_EQ(edit_of(plan->edits, "model_context_window")->value,
                  boost::json::value(std::int64_t{c.model.context_window.value_or(32768)}));
    }

    auto none = plan_codex_connect("http://x/v1", {}, std::nullopt, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code(), kNoModelServed);
    const std::vector<ServingModel> one = {serving("qwen")};
    auto other = plan_codex_connect("http://x/v1", one, "llama", std::nullopt);
    ASSERT_FALSE(other);
    // A named model that isn't offered is refused and not replaced by one that is.
    EXPECT_EQ(other.error().code(), kModelNotOffered);
}

TEST(CodexRefresh, KeepsAModelPickedInCodexWhileItServesThenFallsBackInOrder) {
    const auto doc = [](std::string_view toml) { return load_config_as_json(toml, "config.toml"); };
    // What the connect wrote, including the provider's address, which the refresh takes from here.
    // The two current documents below have no address, so it can't come from them.
    const boost::json::value written = doc(
        "model_provider = \"tarnwick\"\nmodel = \"qwen\"\n[model_providers.tarnwick]\nbase_url = \"http://g/v1\"\n");
    const boost::json::value picked_llama = doc("model_provider = \"tarnwick\"\nmodel = \"llama\"\n");
    const boost::json::value picked_other_provider = doc("model_provider = \"openai\"\nmodel = \"llama\"\n");
    // Tells a refresh without any edits ("none") from one whose edits leave out the model.
    const auto model_of = [](const std::optional<std::vector<ConfigEdit>>& edits) -> std::string {
        if (!edits) return "none";
        const auto* e = edit_of(*edits, "model");
        return e ? std::string(e->value.as_string()) : "no model edit";
    };
    struct Case {
        const char* what;
        const boost::json::value* current;
        std::vector<std::string> serving;
        std::optional<std::string> preferred;
        std::string model;
    };
    // The order tried is the model picked in Codex, the preferred, the written, then the first one
    // serving; each counts only while it serves. In the fourth case llama and "gone" aren't
    // serving, so the written qwen is taken although mistral comes first. A pick under another
    // provider isn't counted.
    const std::vector<Case> cases = {
        {"picked in Codex and serving", &picked_llama, {"qwen", "llama"}, "qwen", "llama"},
        {"picked under another provider", &picked_other_provider, {"qwen", "llama"}, std::nullopt, "qwen"},
        {"picked, stopped; the preferred", &picked_llama, {"qwen", "mistral"}, "mistral", "mistral"},
        {"picked, stopped; the written", &picked_llama, {"mistral", "qwen"}, "gone", "qwen"},
        {"none of them; the catalogue's first", &picked_llama, {"mistral", "zephyr"}, std::nullopt, "mistral"},
        {"nothing serves", &picked_llama, {}, std::nullopt, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ServingModel> models;
        for (const auto& n : c.serving) models.push_back(serving(n));
        const auto edits = refresh_codex_edits(written, *c.current, models, std::nullopt, c.preferred);
        EXPECT_EQ(model_of(edits), c.model);
        if (edits) {
            // No catalogue path is passed, so these are the nine edits without it and the base_url
            // is at index 5.
            EXPECT_EQ(edits->size(), 9u);
            EXPECT_EQ(joined_keys(*edits)[5], "model_providers.tarnwick.base_url");
            EXPECT_EQ((*edits)[5].value, boost::json::value("http://g/v1")) << "the address written before";
        }
    }

    // A written document without the provider's address gives nothing,
    // whatever the file holds now.
    const std::vector<ServingModel> models = {serving("qwen")};
    // Three ways to lack a usable address: no provider table, a table without base_url, and a
    // base_url that isn't a string. `written` is passed as the current document and does have one,
    // which shows that the file's own address isn't used instead.
    for (std::string_view bare : {"model_provider = \"tarnwick\"\nmodel = \"qwen\"\n",
                                  "[model_providers.tarnwick]\nname = \"x\"\n",
                                  "[model_providers.tarnwick]\nbase_url = 8100\n"})
        EXPECT_EQ(refresh_codex_edits(doc(bare), written, models, std::nullopt, "qwen"), std::nullopt) << bare;
}

}  // namespace
