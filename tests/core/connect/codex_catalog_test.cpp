// The model catalogue written for Codex: its entries made from Codex's own
// catalogue, the checks by every Codex program (stand-ins on a test PATH and
// in the desktop app's folder), its note, and its end after a disconnect.

#include "core/connect/codex_catalog.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <regex>

#include "core/connect/several_files.hpp"
#include "core/json/node.hpp"
#include "core/json/write.hpp"
#include "core/log/capture.hpp"
#include "core/base/sha256.hpp"
#include "tests/support/codex_stand_in.hpp"
#include "tests/support/connect_lock_hold.hpp"
#include "tests/support/patience.hpp"

using strell_test_support::hold_connect_lock;

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace strell_core;
using namespace strell_core::connect;
using namespace std::chrono_literals;
using strell_core::log::Level;
using strell_test_support::CodexHome;
using strell_test_support::kBundledCodexCatalog;
using strell_test_support::read_text;
using strell_test_support::write_text;

// The warning expected when a program refuses the catalogue. The tests also look for its absence,
// when there was nothing to build a catalogue from.
constexpr std::string_view kNotRead = "Codex didn't read Strell's model catalog; it lists models by their serving names";

// The two differ in what the entries are made from: qwen has a window and no display_name, route
// has a display_name and no window. So one catalogue shows both the values taken over and the
// fallbacks.
std::vector<ServingModel> two_serving() {
    ServingModel here;
    here.name = "qwen";
    here.calls_tools = CallsTools::Yes;
    here.context_window = 65536;
    ServingModel routed;
    routed.name = "route";
    routed.display_name = "Team route";
    routed.served_from = served_from::Policy{};
    return {routed, here};  // the catalogue order puts qwen first
}

// For texts known to be JSON only: the result is dereferenced without a check.
bj::value parsed(std::string_view text) { return *json::parse_value(text); }

// No catalogue and a catalogue without models both give an empty list, so callers that must tell
// them apart need a second check. A model without a slug makes at() throw, which fails the test.
std::vector<std::string> slugs(const std::optional<std::string>& text) {
    std::vector<std::string> out;
    if (!text) return out;
    const bj::value doc = parsed(*text);
    for (const auto& m : doc.at("models").as_array()) out.emplace_back(m.at("slug").as_string());
    return out;
}

// Codex's catalogue with the given models in it.
std::string bundled_of(std::initializer_list<std::string_view> models) {
    // The pieces are pasted in as they stand, so a case can also pass something that isn't a
    // proper model, such as a bare string.
    std::string text = "{\"models\": [";
    bool first = true;
    for (std::string_view m : models) {
        text += first ? "" : ", ";
        text += m;
        first = false;
    }
    return text + "]}";
}

// A and B share priority 1 and differ in slug and instructions, so the instructions in the result
// tell which of them was the template.
constexpr std::string_view kTemplateA =
    R"({"slug": "a", "visibility": "list", "priority": 1, "base_instructions": "A.", "experimental_supported_tools": []})";
constexpr std::string_view kTemplateB =
    R"({"slug": "b", "visibility": "list", "priority": 1, "base_instructions": "B.", "experimental_supported_tools": []})";

TEST(CodexCatalogText, EntriesFromTheTemplateThenCodexsOwnHidden) {
    // The template here is gpt-5-codex, and both serving entries carry its instructions and
    // truncation policy. Its reasoning levels aren't passed on: "medium" becomes null and the list
    // becomes empty. The serving entries are numbered 1 and 2, while Codex's own keep their
    // priorities of 5, 2 and 9 and are set to "hide". A missing window becomes 32768. Members the
    // template lacks, such as max_context_window, go at the end.
    const auto text = build_codex_catalog(parsed(kBundledCodexCatalog), two_serving());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({
  "models": [
    {
      "slug": "qwen",
      "display_name": "qwen via Tarnwick",
      "description": "On this device, through Tarnwick Strell",
      "visibility": "list",
      "priority": 1,
      "base_instructions": "You are Codex.",
      "experimental_supported_tools": [],
      "model_specialty": null,
      "default_reasoning_level": null,
      "supported_reasoning_levels": [],
      "supports_reasoning_effort_updates": false,
      "context_window": 65536,
      "truncation_policy": {
        "mode": "tokens",
        "limit": 10000
      },
      "max_context_window": 65536,
      "input_modalities": [
        "text"
      ]
    },
    {
      "slug": "route",
      "display_name": "Team route via Tarnwick",
      "description": "Routed by policy",
      "visibility": "list",
      "priority": 2,
      "base_instructions": "You are Codex.",
      "experimental_supported_tools": [],
      "model_specialty": null,
      "default_reasoning_level": null,
      "supported_reasoning_levels": [],
      "supports_reasoning_effort_updates": false,
      "context_window": 32768,
      "truncation_policy": {
        "mode": "tokens",
        "limit": 10000
      },
      "max_context_window": 32768,
      "input_modalities": [
        "text"
      ]
    },
    {
      "slug": "gpt-5-codex",
      "display_name": "gpt-5-codex",
      "description": "Codex's own",
      "visibility": "hide",
      "priority": 5,
      "base_instructions": "You are Codex.",
      "experimental_supported_tools": [],
      "model_specialty": null,
      "default_reasoning_level": "medium",
      "supported_reasoning_levels": [
        {
          "effort": "low"
        }
      ],
      "supports_reasoning_effort_updates": true,
      "context_window": 272000,
      "truncation_policy": {
        "mode": "tokens",
        "limit": 10000
      }
    },
    {
      "slug": "gpt-5",
      "visibility": "hide",
      "priority": 2,
      "base_instructions": "You are GPT-5.",
      "experimental_supported_tools": []
    },
    {
      "slug": "codex-mini",
      "visibility": "hide",
      "priority": 9,
      "base_instructions": "Old.",
      "experimental_supported_tools": []
    }
  ]
})");
}

TEST(CodexCatalogText, TemplateChoiceAndTheMembersItDecides) {
    // Named like one of Codex's own models on purpose. In the first case below the serving model
    // takes over that slug and Codex's entry of the same name is dropped, so no slug appears
    // twice.
    ServingModel gpt5;
    gpt5.name = "gpt-5";
    const std::vector<ServingModel> one = {gpt5};
    // Reads the first entry, which is the serving model's, so its instructions are those of the
    // chosen template.
    const auto instructions = [](const std::optional<std::string>& text) -> std::string {
        if (!text) return "none";
        return std::string(parsed(*text).at("models").at(0).at("base_instructions").as_string());
    };
    struct Case {
        const char* what;
        std::string bundled;
        std::string template_instructions;  // "none": no catalogue
        std::vector<std::string> slugs;
    };
    // The highest priority wins, and among equals the later model. With 2.5 counted as 0 and the
    // other at -1, a is chosen, though it comes first. A candidate must also be listed, have
    // instructions, have no experimental tools, and have a specialty that is null or absent. When
    // none qualifies there is no catalogue at all, not one with just Codex's own models.
    const std::vector<Case> cases = {
        {"a serving name that is one of Codex's slugs", std::string(kBundledCodexCatalog), "You are Codex.",
         {"gpt-5", "gpt-5-codex", "codex-mini"}},
        {"equal priorities: the later", bundled_of({kTemplateA, kTemplateB}), "B.", {"gpt-5", "a", "b"}},
        {"a priority that isn't a whole number counts as 0",
         bundled_of({R"({"slug": "a", "visibility": "list", "priority": 2.5, "base_instructions": "A.", "experimental_supported_tools": []})",
                     R"({"slug": "b", "visibility": "list", "priority": -1, "base_instructions": "B.", "experimental_supported_tools": []})"}),
         "A.", {"gpt-5", "a", "b"}},
        {"a specialty of null can be the template",
         bundled_of({R"({"slug": "a", "visibility": "list", "base_instructions": "A.", "experimental_supported_tools": [], "model_specialty": null})"}),
         "A.", {"gpt-5", "a"}},
        {"any other specialty can't",
         bundled_of({R"({"slug": "a", "visibility": "list", "base_instructions": "A.", "experimental_supported_tools": [], "model_specialty": "review"})"}),
         "none", {}},
        {"tools, empty instructions, hidden: none qualifies",
         bundled_of({R"({"slug": "a", "visibility": "list", "base_instructions": "A.", "experimental_supported_tools": ["x"]})",
                     R"({"slug": "b", "visibility": "list", "base_instructions": "", "experimental_supported_tools": []})",
                     R"({"slug": "c", "visibility": "hide", "base_instructions": "C.", "experimental_supported_tools": []})"}),
         "none", {}},
        {"models without a string slug are left out",
         bundled_of({kTemplateA, R"({"slug": 7})", R"("gpt-6")", R"({"visibility": "list"})"}), "A.", {"gpt-5", "a"}},
        {"no models", R"({"models": []})", "none", {}},
        {"not a catalogue", R"(["models"])", "none", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto text = build_codex_catalog(parsed(c.bundled), one);
        EXPECT_EQ(instructions(text), c.template_instructions);
        // Models that can't be the template are still carried over, as long as they have a string
        // slug: a stays in the list when b is chosen.
        EXPECT_EQ(slugs(text), c.slugs);
    }

    // Service tiers follow the template: absent stays absent, elements go.
    const auto tiers = [&](std::string_view member) {
        // member brings its own leading comma, so an empty one leaves valid JSON.
        const std::string tmpl = R"({"slug": "a", "visibility": "list", "base_instructions": "A.", "experimental_supported_tools": [])" +
                                 std::string(member) + "}";
        // The entry is held as a value of its own, because the parsed document is gone at the end
        // of this statement and t points into the entry.
        const auto entry = parsed(*build_codex_catalog(parsed(bundled_of({tmpl})), one)).at("models").at(0);
        // if_contains gives null for a missing member, which keeps "absent" apart from an empty
        // array.
        const auto* t = entry.as_object().if_contains("service_tiers");
        return t ? json::to_text(*t) : std::string("absent");
    };
    EXPECT_EQ(tiers(""), "absent");
    EXPECT_EQ(tiers(R"(, "service_tiers": ["flex", "priority"])"), "[]");
}

class CodexCatalogWrite : public ::testing::Test {
protected:
    // Calls codex_catalog in its two forms: without a lock, or with the connect lock held and
    // passed in. The returned path is empty when no catalogue was put in place.
    std::optional<fs::path> write(bool journalled = false, CodexCatalogSettings settings = {}) {
        if (!journalled) return codex_catalog(h.toml, models, h.connect, nullptr, settings);
        // Held until the function returns, so the lock covers the whole call below.
        const ConnectRecordsLock held = hold_connect_lock(h.connect);
        return codex_catalog(h.toml, models, h.connect, &held, settings);
    }
    // Temporary catalogues left in Codex's folder.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> left;
        // A folder that doesn't exist has nothing left in it; directory_iterator would throw on
        // it.
        if (!fs::exists(h.codex_dir)) return left;
        for (const auto& e : fs::directory_iterator(h.codex_dir))
            if (e.path().filename().string().ends_with(".tmp")) left.push_back(e.path().filename().string());
        return left;
    }

    CodexHome h;
    std::vector<ServingModel> models = two_serving();
    // Collects what is logged under this one target, so a test can check both that a message came
    // and that none did.
    log::Capture logs{"strell_core::connect::codex"};
};

TEST_F(CodexCatalogWrite, EveryProgramChecksTheFileBeforeItTakesItsPlaceWithItsNote) {
    const auto codex = h.codex_on_path();
    codex.prints(kBundledCodexCatalog);
    const auto written = write();
    ASSERT_EQ(written, h.catalogue);
    const std::string bytes = read_text(h.catalogue);
    EXPECT_EQ(bytes, *build_codex_catalog(parsed(kBundledCodexCatalog), models));
    // The text ends at the closing brace. The note's digest is taken over exactly these bytes, so
    // an added line break would make the file count as changed.
    EXPECT_NE(bytes.back(), '\n');
    const std::string note = read_text(h.note);
    // regex_match has to cover the whole note: 64 lower-case hex digits and nothing after them.
    EXPECT_TRUE(std::regex_match(note, std::regex("[0-9a-f]{64}"))) << note;
    EXPECT_EQ(note, sha256::sha256_hex(bytes));

    const auto runs = codex.runs();
    // One program makes two runs: the first lists Codex's own models, the second loads the new
    // catalogue through a -c override. That second run is given the temporary file, so the check
    // comes before the catalogue's own path is touched.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], "debug models --bundled");
    // The whole-file writer's temporary file, flushed before it takes the
    // catalogue's place.
    const std::string temp = (h.codex_dir / "tarnwick-models.json.").string() + std::to_string(::getpid()) + ".";
    EXPECT_TRUE(runs[1].starts_with("debug models -c model_catalog_json=\"" + temp)) << runs[1];
    EXPECT_TRUE(runs[1].ends_with(".tmp\"")) << runs[1];
    EXPECT_TRUE(temporaries().empty());
    EXPECT_EQ(fs::directory_iterator(h.connect)->path(), h.note) << "no journal record";

    // The same models again: the same bytes, the same note, and the mode
    // the file had.
    fs::remove(h.note);
    // The new file replaces the old one, so the mode has to be carried over; 0640 is set here to
    // tell it from a default.
    fs::permissions(h.catalogue, fs::perms(0640));
    ASSERT_EQ(write(), h.catalogue);
    EXPECT_EQ(read_text(h.catalogue), bytes);
    EXPECT_EQ(read_text(h.note), note);
    EXPECT_EQ(fs::status(h.catalogue).permissions() & fs::perms::mask, fs::perms(0640));
}

TEST_F(CodexCatalogWrite, ARefusalByAnyProgramLeavesNoCatalogue) {
    // on_path is asked first and in_app second. on_path has no catalogue to print, so the template
    // has to come from in_app.
    const auto on_path = h.codex_on_path();
    const auto in_app = h.codex_in_app("26.1");
    in_app.prints(kBundledCodexCatalog);

    // The first can't list its own; the second gives the template, and the
    // first still checks the file.
    ASSERT_EQ(write(), h.catalogue);
    // One failed listing and one check.
    EXPECT_EQ(on_path.runs().size(), 2u);
    EXPECT_EQ(on_path.checks(), 1u);
    EXPECT_EQ(in_app.checks(), 1u);

    // Starts the rounds below without a catalogue or note, so finding neither afterwards means
    // that none was written.
    fs::remove(h.catalogue);
    fs::remove(h.note);
    for (const auto* refusing : {&in_app, &on_path}) {
        SCOPED_TRACE(refusing->program().string());
        // One program refuses in each round; the reset at the end of the round lets it accept
        // again in the next.
        refusing->check_exits(1);
        logs.clear();
        // Goes through the form that is given the lock, where a refusal must leave nothing behind
        // either.
        EXPECT_EQ(write(true), std::nullopt);
        EXPECT_FALSE(fs::exists(h.catalogue));
        EXPECT_FALSE(fs::exists(h.note));
        EXPECT_TRUE(temporaries().empty());
        EXPECT_TRUE(logs.contains(Level::Warn, kNotRead)) << logs.text();
        refusing->check_exits(0);
    }
    // The first refused: the second was never asked.
    EXPECT_EQ(in_app.checks(), 2u);

    // Nothing to copy from at all: no catalogue, and nothing said.
    in_app.prints_nothing();
    // The last round logged the same warning, which the search below would otherwise find.
    logs.clear();
    EXPECT_EQ(write(), std::nullopt);
    EXPECT_FALSE(logs.find(kNotRead));
}

TEST_F(CodexCatalogWrite, ACheckThatHangsIsEndedAtTheLimit) {
    const auto codex = h.codex_on_path();
    codex.prints(kBundledCodexCatalog);
    codex.check_hangs();
    const auto started = std::chrono::steady_clock::now();
    // The listing answers and only the check hangs, so the run gets as far as the temporary file.
    // Ending the check at 500 ms counts as a refusal: no catalogue, and the temporary file is
    // removed.
    EXPECT_EQ(write(false, CodexCatalogSettings{.run_limit = 500ms}), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, strell_test_support::patience(10s));
    EXPECT_FALSE(fs::exists(h.catalogue));
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(CodexCatalogWrite, ANoteThatCantBeWrittenIsOnlyLogged) {
    h.codex_on_path().prints(kBundledCodexCatalog);
    // A folder where the note should go makes writing it fail. The catalogue is in place all the
    // same and its path is returned.
    fs::create_directories(h.note);
    EXPECT_EQ(write(), h.catalogue);
    EXPECT_TRUE(logs.contains(Level::Debug, "the catalog's note not written; a disconnect removes it anyway"))
        << logs.text();
}

TEST(CodexCatalogCheck, RemovesTheFileItWroteAndKeepsOneChangedSince) {
    CodexHome h;
    // Any text will do as the catalogue here, since the check goes by its digest and not by its
    // models.
    const std::string bytes = "{\n  \"models\": []\n}";
    const std::string digest = sha256::sha256_hex(bytes);
    struct Case {
        const char* what;
        std::optional<std::string> catalogue;  // none: no file
        std::optional<std::string> note;       // none: no note
        bool folder_in_place = false;
        // The sentence returned for the user; none when the check has nothing to tell.
        std::optional<std::string> said;
        bool catalogue_stays;
        bool note_stays;
    };
    // A file whose digest matches the note is removed, and so is one with no note to compare with.
    // One added space changes the digest, so the edited file stays, and its note with it.
    // Something that can't be read is kept too, with the reason given. A file already gone leaves
    // just the note to clear away, without a word.
    const std::vector<Case> cases = {
        {"unchanged", bytes, digest, false, std::nullopt, false, false},
        {"a note with a line break", bytes, digest + "\r\n", false, std::nullopt, false, false},
        {"no note", bytes, std::nullopt, false, std::nullopt, false, false},
        {"edited", bytes + " ", digest, false,
         "Kept ~/.codex/tarnwick-models.json: it was changed after Tarnwick Strell wrote it.", true, true},
        {"deleted by the user", std::nullopt, digest, false, std::nullopt, false, false},
        {"a folder in its place", std::nullopt, digest, true,
         "Kept ~/.codex/tarnwick-models.json: it couldn't be read (Is a directory).", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both folders are cleared, as a kept catalogue or note would otherwise pass into the next
        // case.
        fs::remove_all(h.codex_dir);
        fs::remove_all(h.connect);
        if (c.catalogue) write_text(h.catalogue, *c.catalogue);
        if (c.folder_in_place) fs::create_directories(h.catalogue);
        if (c.note) write_text(h.note, *c.note);
        EXPECT_EQ(check_codex_catalog(h.connect), c.said);
        EXPECT_EQ(fs::exists(h.catalogue), c.catalogue_stays);
        EXPECT_EQ(fs::exists(h.note), c.note_stays);
    }

    write_text(h.catalogue, bytes);
    strell_test_support::ScopedEnv no_home{"HOME", std::nullopt};
    EXPECT_EQ(check_codex_catalog(h.connect), std::nullopt);
    EXPECT_TRUE(fs::exists(h.catalogue));
}

TEST(CodexCatalogJournal, AReplacementLeavesNoRecordAndAChangeAcrossFilesUndoesIt) {
    CodexHome h;
    write_text(h.catalogue, "old");
    write_text(h.codex_dir / "new", "new");
    // The lock is a temporary: it is taken for this one call and released when the call is over.
    ASSERT_TRUE(
        replace_file_journalled(hold_connect_lock(h.connect), h.connect, "codex", h.catalogue, h.codex_dir / "new"));
    EXPECT_EQ(read_text(h.catalogue), "new");
    // The source is used up: it takes the catalogue's place and isn't left beside it.
    EXPECT_FALSE(fs::exists(h.codex_dir / "new"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(h.connect)) left.push_back(e.path().filename().string());
    // The lock's own file is all that remains, so the replacement cleaned up its record.
    EXPECT_EQ(left, std::vector<std::string>{"connect.lock"});

    const std::vector<fs::path> files = {h.toml, h.catalogue};
    // Takes in the state of both files before the change. At this point the catalogue holds "new",
    // so that is what an undo has to bring back.
    auto change = prepare_several_files(hold_connect_lock(h.connect), h.connect, "codex", "codex", files);
    ASSERT_TRUE(change);
    write_text(h.codex_dir / "newer", "newer");
    // A replacement made while the larger change is still open, so that the undo below has
    // something to reverse.
    ASSERT_TRUE(
        replace_file_journalled(hold_connect_lock(h.connect), h.connect, "codex", h.catalogue, h.codex_dir / "newer"));
    // Undoing uses up the prepared change, which is why it is moved in. An empty result means that
    // nothing was left to report.
    EXPECT_TRUE(undo_several_files(std::move(*change)).empty());
    // Back to the text from when the change was prepared, not to the "old" from the start of the
    // test.
    EXPECT_EQ(read_text(h.catalogue), "new");
    // The loop below appends, so the names from the first look have to go first.
    left.clear();
    for (const auto& e : fs::directory_iterator(h.connect)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"connect.lock"});

    // A source that can't be read fails and changes nothing.
    EXPECT_FALSE(
        replace_file_journalled(hold_connect_lock(h.connect), h.connect, "codex", h.catalogue, h.codex_dir / "gone"));
    EXPECT_EQ(read_text(h.catalogue), "new");
}

}  // namespace
