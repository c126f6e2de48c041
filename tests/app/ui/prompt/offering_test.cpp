// Offering the connect prompt: which tool starts are seen, which tools may
// be offered, and what an offer records and opens.

#include <gtest/gtest.h>

#include "app/ui/prompt/offering.hpp"
#include "core/connect/journal.hpp"
#include "core/log/capture.hpp"
#include "tests/app/ui/prompt/prompt_fixture.hpp"
#include "tests/support/connect_lock_hold.hpp"

using strell_test_support::hold_connect_lock;

namespace tarnwick::ui::prompt {
namespace {

namespace sc = strell_core;
namespace cn = sc::connect;
using sc::daemon::status::Phase;

// Runs the watch by hand, one pass per call, so that a test decides which processes each pass
// sees. The memory carries over between passes, and a start is noticed by comparing with it.
class PromptOffering : public strell_test_support::PromptFixture {
protected:
    void pass() { watch_pass(*t_.app, memory_); }
    // True only for this app at the invitation; a prompt for another tool, or one that has moved
    // on, doesn't count.
    bool offered(const std::string& app) {
        auto p = prompt();
        return p && p->app == app && p->step == PromptStep::Invite;
    }
    // Closes through the page's command with the box unticked, so that the close doesn't suppress
    // later offers.
    void close() { ASSERT_EQ(call("prompt_close", R"({"dontAsk":false})"), "null"); }

    AppStartMemory memory_;
};

TEST_F(PromptOffering, OnlyAProcessStartedAfterTheToolBecameOfferableIsOffered) {
    serve_qwen(Phase::NeedsSetup);
    auto first = start(claude_);
    pass();
    set_phase(Phase::Serving);
    // The first pass after setup is done notes what is already running. Without it, a tool opened
    // long before would be offered as if it had just started.
    pass();
    EXPECT_FALSE(prompt()) << "what ran when the tool became offerable is only noted";
    auto second = start(claude_, "b");
    pass();
    EXPECT_TRUE(offered("claude"));
    EXPECT_TRUE(bubble_window());
    const auto record = cn::read_invitation(dir_, "claude");
    // Showing the offer is itself recorded, with a count and a time, and later offers are judged
    // by that record.
    EXPECT_EQ(record.shown, 1u);
    EXPECT_TRUE(record.last_shown);
}

// The passes see a and b, then a alone, then c alone. The last two lists are the same length, so
// comparing counts would miss c; it is the new id that makes the offer.
TEST_F(PromptOffering, ANewProcessIdCountsAShrinkingListDoesNot) {
    serve_qwen();
    auto a = start(opencode_);
    auto b = start(opencode_, "b");
    pass();
    b.reset();
    pass();
    EXPECT_FALSE(prompt());
    a.reset();
    auto c = start(opencode_);
    pass();
    EXPECT_TRUE(offered("opencode"));
}

TEST_F(PromptOffering, AnOpenInvitationHoldsBackOtherToolsUntilItCloses) {
    serve_qwen();
    // A pass with nothing running makes the tools offerable, so the starts that follow count as
    // new.
    pass();
    codex_.set_host("ChatGPT");
    auto codex = start(codex_);
    pass();
    ASSERT_TRUE(offered("codex"));
    EXPECT_EQ(prompt()->host, "ChatGPT");
    EXPECT_NE(call("prompt_view").find(R"("name":"Codex")"), std::string::npos);

    auto opencode = start(opencode_);
    // This pass sees opencode start but can't offer it yet. The start must not be used up here,
    // because the pass after the close offers it with no further start.
    pass();
    EXPECT_TRUE(offered("codex"));
    close();
    EXPECT_FALSE(bubble_window());
    pass();
    EXPECT_TRUE(offered("opencode")) << "the start seen while Codex was offered";
}

TEST_F(PromptOffering, TheInvitationRecordAndTheJournalDecide) {
    serve_qwen();
    const auto snapshot = t_.ui().status();
    const std::uint64_t shown_at = 1'700'000'000;
    ASSERT_TRUE(cn::take_invitation(dir_, "claude", shown_at));
    // 6 days and 23 hours are 601,200 seconds, one hour short of the week that must pass after an
    // offer was shown.
    EXPECT_FALSE(may_offer_prompt(t_.root(), snapshot, claude_, shown_at + 6 * 86400 + 23 * 3600));
    // 604,800 seconds are exactly 7 days, and the limit itself is already enough.
    EXPECT_TRUE(may_offer_prompt(t_.root(), snapshot, claude_, shown_at + 604800));

    // One refusal still leaves codex offerable; the second one ends it.
    ASSERT_TRUE(cn::note_refusal(dir_, "codex"));
    EXPECT_TRUE(may_offer_prompt(t_.root(), snapshot, codex_, shown_at));
    ASSERT_TRUE(cn::note_refusal(dir_, "codex"));
    EXPECT_FALSE(may_offer_prompt(t_.root(), snapshot, codex_, shown_at));

    const std::vector<cn::ConfigEdit> edits{{{"model"}, boost::json::value("qwen")}};
    // Once the journal holds an edit to opencode's settings, opencode is no longer offered. The
    // lock is a temporary, held while the write runs.
    ASSERT_TRUE(cn::write_config_journalled(hold_connect_lock(dir_), dir_,
                                            {"opencode", t_.root() / "home" / "opencode.json", edits}));
    EXPECT_FALSE(may_offer_prompt(t_.root(), snapshot, opencode_, shown_at));

    claude_.installed = false;
    // The same time allowed claude above, so being uninstalled is what rules it out.
    EXPECT_FALSE(may_offer_prompt(t_.root(), snapshot, claude_, shown_at + 604800));
}

TEST_F(PromptOffering, NothingToConnectToOffersNothing) {
    set_phase(Phase::Serving);
    pass();
    // Started after a pass, so it would be offered if there were a model; the phase alone is not
    // enough.
    auto claude = start(claude_);
    pass();
    EXPECT_FALSE(prompt());
    EXPECT_FALSE(may_offer_prompt(t_.root(), t_.ui().status(), claude_, now_seconds()));
}

TEST_F(PromptOffering, AModelThatCouldntLoadServesNothingToConnectTo) {
    serve_qwen();
    EXPECT_TRUE(may_offer_prompt(t_.root(), t_.ui().status(), claude_, now_seconds()));
    auto s = t_.ui().status();
    // Nothing but the model's load state differs from the status that allowed the offer just
    // before.
    s.models.at(0).state = sc::daemon::status::LoadState::Failed;
    t_.agent().status.send(s);
    EXPECT_FALSE(may_offer_prompt(t_.root(), t_.ui().status(), claude_, now_seconds()));
    // The offer makes the same check itself, so a direct call can't get past it.
    EXPECT_EQ(offer_connect_prompt(*t_.app, "claude"), OfferAnswer::NotOffered);
}

TEST_F(PromptOffering, ADesiredStateDamagedFromOutsideStillOffersTheLastGoodStateAndStaysAsItIs) {
    // Saved twice, so that the last good state is kept beside it.
    serve_qwen();
    serve_qwen();
    const auto desired = sc::paths::desired_file(t_.root());
    // JSON cut off in the middle, so it can't be parsed and the target has to come from the last
    // good state.
    strell_test_support::write_text(desired, "{\"pipelines\": [");
    const auto target = prompt_connect_target(t_.root(), t_.ui().status());
    ASSERT_EQ(target.serving.models.size(), 1u);
    EXPECT_EQ(target.serving.models[0].name, "qwen");
    // Working out the target only reads: the damaged file keeps its text and isn't set aside under
    // another name.
    EXPECT_EQ(strell_test_support::read_text(desired), "{\"pipelines\": [");
    EXPECT_FALSE(std::filesystem::exists(sc::state::desired_damaged_file(t_.root())));
}

TEST_F(PromptOffering, OnlyTheThreeToolsAreOfferedAndAFailedRecordShowsNothing) {
    serve_qwen();
    EXPECT_EQ(offer_connect_prompt(*t_.app, "openwhispr"), OfferAnswer::NotOffered);
    // The tool is turned down before anything is recorded, so the file isn't even created.
    EXPECT_FALSE(std::filesystem::exists(dir_ / cn::kInvitationsFile));

    sc::log::Capture logs{{"tarnwick::ui::prompt"}};
    // A directory in place of the invitations file makes recording fail. An offer that can't be
    // recorded isn't shown, since later passes couldn't tell that it had been made.
    std::filesystem::create_directories(dir_ / cn::kInvitationsFile);
    EXPECT_EQ(offer_connect_prompt(*t_.app, "claude"), OfferAnswer::NotOffered);
    EXPECT_TRUE(logs.contains(sc::log::Level::Warn, "connection invitation not recorded; not shown", {{"app", "claude"}}))
        << logs.text();
    EXPECT_FALSE(prompt());
    EXPECT_FALSE(bubble_window());

    // The directory is empty, so a plain remove clears it, and the same offer then goes through.
    std::filesystem::remove(dir_ / cn::kInvitationsFile);
    EXPECT_EQ(offer_connect_prompt(*t_.app, "claude"), OfferAnswer::Shown);
    // Busy, not NotOffered: the claude invitation just shown is still open.
    EXPECT_EQ(offer_connect_prompt(*t_.app, "codex"), OfferAnswer::Busy);
}

}  // namespace
}  // namespace tarnwick::ui::prompt
