// Control's catalogue and the deploy request, against the fake Control: what
// is kept and sent to the agent, the memory check, and how each failure of
// the request reads on the page and in the log.

#include <gtest/gtest.h>

#include "app/ui/commands/catalogue.hpp"
#include "core/daemon/status/snapshot.hpp"
#include "core/files/fsutil.hpp"
#include "core/log/capture.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/known_folders.hpp"
#include "tests/support/desktop_ui.hpp"
#include "tests/support/fake_control.hpp"
#include "tests/support/http_stand_in.hpp"

namespace tarnwick::ui::commands {
namespace {

namespace sc = strell_core;
using strell_test_support::HttpStandIn;
using strell_test_support::StandInReply;
using strell_test_support::StandInRequest;
using strell_test_support::TestUi;

// Replaces the session in the test's root with one for device d1 at the given address. Calling it
// again in mid-test points the next command at another address, so the commands must read the file
// on each call. The write gives back an error when it fails, hence ASSERT_FALSE. A failed ASSERT
// here leaves just this helper, and the test goes on.
void store_session(TestUi& t, const std::string& api_url) {
    ASSERT_FALSE(sc::fsutil::write_file_creating_dirs(sc::paths::session_file(t.root()),
                                                       strell_test_support::session_json("d1", api_url)));
}

// Both commands look for the session first. Without one there is no address or key to use, so they
// fail alike and the agent's queue stays empty.
TEST(Catalogue, WithoutASessionNothingIsAsked) {
    HttpStandIn control;
    TestUi t;
    EXPECT_EQ(t.call("setup", "catalog", "{}").error(), "not onboarded");
    EXPECT_EQ(t.call("setup", "request_deploy", R"({"modelId":"m"})").error(), "not onboarded");
    EXPECT_TRUE(control.requests().empty());
    EXPECT_FALSE(t.agent().requests.try_recv());
}

// The page and the agent get different views of one answer. The page gets rows whose model_type
// matches exactly, so "Language_Models" drops b, and it keeps both rows for the repeated id a. The
// agent gets a map from id to name that includes b, and there the later "A two" replaces "A one".
// The 2^52 bytes of w are more than a machine has memory for, so its fits is false.
TEST(Catalogue, KeepsTheTwoShownKindsAndHandsTheAgentEveryName) {
    HttpStandIn control;
    TestUi t;
    store_session(t, control.base_url());
    control.on("GET", "/agent/d1/available-models",
               StandInReply::json(R"({"models":[)"
                                  R"({"model_id":"a","display_name":"A one","model_type":"language_models","size_bytes":10,"filename_on_server":"a.gguf"},)"
                                  R"({"model_id":"b","display_name":"B","model_type":"Language_Models","size_bytes":10,"filename_on_server":"b.gguf"},)"
                                  R"({"model_id":"w","display_name":"W","model_type":"audio_transcription","size_bytes":4503599627370496,"filename_on_server":"w.bin"},)"
                                  R"({"model_id":"a","display_name":"A two","model_type":"language_models","size_bytes":10,"filename_on_server":"a2.gguf"}]})"));
    auto got = t.call("setup", "catalog", "{}");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got,
              R"([{"model_id":"a","display_name":"A one","size_bytes":10,"filename_on_server":"a.gguf","fits":true},)"
              R"({"model_id":"w","display_name":"W","size_bytes":4503599627370496,"filename_on_server":"w.bin","fits":false},)"
              R"({"model_id":"a","display_name":"A two","size_bytes":10,"filename_on_server":"a2.gguf","fits":true}])");
    EXPECT_EQ(*control.requests().at(0).header("Authorization"), "Bearer key-d1");
    // try_recv doesn't wait, so the names must already be queued when the command answers.
    // std::get throws if the request is of another kind.
    auto r = t.agent().requests.try_recv();
    ASSERT_TRUE(r);
    const auto& names = std::get<sc::daemon::local::CatalogueNames>(*r).names;
    EXPECT_EQ(names, (std::map<std::string, std::string>{{"a", "A two"}, {"b", "B"}, {"w", "W"}}));

    // A refusal reaches the page as Control's status and body; the agent hears nothing.
    store_session(t, control.base_url() + "/nowhere");
    auto refused = t.call("setup", "catalog", "{}");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("control api: 404")) << refused.error();
    EXPECT_FALSE(t.agent().requests.try_recv());
}

// The need is the size plus a fifth of it, and a budget equal to the need is enough: 5000 + 1000
// fits 6000, while 5001 is just over. At the far end, kMax - 10 plus the largest fifth would wrap
// round to 900719925474088 and seem to fit almost anywhere, so the sum has to stop at kMax.
TEST(Catalogue, AModelFitsWithAFifthToSpare) {
    constexpr std::uint64_t kMax = ~std::uint64_t{0};
    struct Case {
        std::uint64_t size, budget;
        bool fits;
    };
    const std::vector<Case> cases = {
        {5000, 6000, true},  // budget / 1.2, budget a multiple of 6
        {5001, 6000, false},
        {0, 0, true},
        // From 2^52 bytes on the fifth stops growing (900719925474099).
        {std::uint64_t{1} << 52, (std::uint64_t{1} << 52) + 900719925474099, true},
        {(std::uint64_t{1} << 53), (std::uint64_t{1} << 53) + 900719925474099, true},
        {(std::uint64_t{1} << 53), (std::uint64_t{1} << 53) + 900719925474098, false},
        // A need past 2^64 - 1 stops there: it fits no smaller budget.
        {kMax - 10, kMax - 1, false},
        {kMax - 10, kMax, true},
    };
    for (const auto& c : cases) EXPECT_EQ(fits_memory(c.size, c.budget), c.fits) << c.size << " in " << c.budget;
}

TEST(DeployRequest, EachAnswerOfControlReadsAsThePageExpects) {
    HttpStandIn control;
    TestUi t;
    store_session(t, control.base_url());
    // Works on a copy of the present status, adds one installed model and publishes it. This
    // status is what tells "here" from "gone" below, when Control gives both the same
    // "already_installed" answer.
    auto snapshot = t.ui().status();
    sc::daemon::status::ModelView here;
    here.pipeline_id = "here";
    here.installed = true;
    snapshot.models.push_back(here);
    t.agent().status.send(snapshot);

    // The same failure is written in two ways: the page shows the home folder as ~, while the log
    // keeps the full path.
    const std::string home = sc::platform::profile_dir()->string();
    struct Case {
        std::string id;
        StandInReply reply;
        std::string answer;     // "null" or the page's failure
        std::string logged;     // the WARN's error, when there is one
    };
    const std::string listed =
        "Control lists this model as on this device already, so it sent no download. Remove it from this device in "
        "Control first";
    // A successful status is enough for "null", whether the body is empty, HTML or cut short; the
    // body matters just when it can be read and says already_installed. For a refusal, a detail
    // that is text is shown as a sentence, while a detail that is an object, or a body that isn't
    // JSON, is passed on behind "couldn't take the request".
    const std::vector<Case> cases = {
        {"plain", StandInReply::text(""), "null", ""},
        {"plain", StandInReply::text("<html>accepted</html>"), "null", ""},
        // Cut off inside the body: Control took the request all the same.
        {"plain", StandInReply::status(200).length(40).send(R"({"status":"already_inst)").reset(), "null", ""},
        {"here", StandInReply::json(R"({"status":"already_installed"})"), "null", ""},
        {"gone", StandInReply::json(R"({"status":"already_installed"})"), listed, ""},
        {"busy", StandInReply::json(R"({"detail":"The quota is used up"})", 409),
         "Control refused the request: The quota is used up", "control api: 409 The quota is used up"},
        {"busy", StandInReply::json(R"({"detail":{"code":7}})", 409),
         R"(Control couldn't take the request (control api: 409 {"detail":{"code":7}}))",
         R"(control api: 409 {"detail":{"code":7}})"},
        {"busy", StandInReply::text("no " + home + "/models/x", 409),
         "Control couldn't take the request (control api: 409 no ~/models/x)",
         "control api: 409 no " + home + "/models/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        HttpStandIn one;
        store_session(t, one.base_url());
        one.on("POST", "/agent/d1/models/" + c.id + "/request-deploy", c.reply);
        sc::log::Capture logs{"tarnwick::ui::commands"};
        auto got = t.call("setup", "request_deploy", R"({"modelId":")" + c.id + R"("})");
        // Success and failure go through one comparison, as the table's answer holds either the
        // "null" result or the failure text.
        EXPECT_EQ(got ? *got : got.error(), c.answer);
        ASSERT_EQ(one.requests().size(), 1u);
        // The POST has no body but must still state a length of zero; some servers refuse a POST
        // without one.
        EXPECT_EQ(*one.requests()[0].header("Content-Length"), "0");
        EXPECT_EQ(*one.requests()[0].header("Authorization"), "Bearer key-d1");
        if (!c.logged.empty()) {
            EXPECT_TRUE(logs.contains(sc::log::Level::Warn, "deploy request failed",
                                      {{"model_id", c.id}, {"error", c.logged}}));
        }
        // Control answered with success here, so this warning is separate from "deploy request
        // failed": it records that Control and the device disagree about what is installed.
        if (c.id == "gone") {
            EXPECT_TRUE(logs.contains(sc::log::Level::Warn,
                                      "Control lists the model on this device, which doesn't have it",
                                      {{"model_id", "gone"}}));
        }
    }
}

TEST(DeployRequest, SendsTheIdAsOneSegmentAndSaysWhenControlIsOutOfReach) {
    HttpStandIn control;
    TestUi t;
    store_session(t, control.base_url());
    // Accepts any path, so that a wrongly built target still gets an answer and the check on the
    // recorded target shows what was sent. An unescaped slash in "org/model v2" would split the id
    // into two segments and ask for a different path.
    control.on("POST", "*", StandInReply::text(""));
    EXPECT_EQ(*t.call("setup", "request_deploy", R"({"modelId":"org/model v2"})"), "null");
    EXPECT_EQ(control.requests().at(0).target, "/agent/d1/models/org%2Fmodel%20v2/request-deploy");

    // A port nobody listens on.
    std::string closed;
    {
        HttpStandIn gone;
        closed = gone.base_url();
    }
    store_session(t, closed);
    EXPECT_EQ(t.call("setup", "request_deploy", R"({"modelId":"m"})").error(),
              "The request didn't reach Control. Check this computer's connection");
}

}  // namespace
}  // namespace tarnwick::ui::commands
