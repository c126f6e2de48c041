// The apps page's `tools` command on the in-process desktop state, with
// stand-in tools: the rows as the page reads them, and the one failure.

#include <gtest/gtest.h>

#include "core/connect/invitations.hpp"
#include "core/connect/pending.hpp"
#include "core/settings/paths.hpp"
#include "core/state/desired.hpp"
#include "tests/support/desktop_ui.hpp"
#include "tests/support/connect_lock_hold.hpp"
#include "tests/support/journal_tool.hpp"

using strell_test_support::hold_connect_lock;

namespace tarnwick::ui::commands {
namespace {

namespace sc = strell_core;
namespace cn = sc::connect;
using strell_test_support::TestUi;

// Member order matters. The root folder in `t_` comes first because the connect folder and both
// tools' files are derived from it; `registry_` comes last because it holds pointers to the two
// tools, and so it is also destroyed before them.
class ToolsCommand : public ::testing::Test {
protected:
    TestUi t_;
    std::filesystem::path dir_ = sc::paths::connect_state_dir(t_.root());
    strell_test_support::JournalTool codex_{cn::kCodexInfo, t_.root() / "codex.json"};
    strell_test_support::JournalTool opencode_{cn::kOpenCodeInfo, t_.root() / "opencode.json"};
    cn::ScopedIntegrations registry_{{&codex_, &opencode_}};
};

TEST_F(ToolsCommand, AnswersOneRowPerToolWithTheMembersInThePagesOrder) {
    sc::state::DesiredState desired;
    sc::state::RoutingPolicyDocument policy;
    // A backup at a provider other than OpenAI is what puts the note in the Codex row below;
    // OpenCode's note stays null under the same policy.
    policy.default_backups = {sc::state::BackupKey{"k1", "mistral", "mistral-large", {}}};
    desired.routing_policy = policy;
    ASSERT_TRUE(sc::state::save_desired_state(desired, t_.root()));
    // Connecting needs the connect lock held, and the helper's result is passed straight in. The
    // last argument comes back as the row's `model`.
    ASSERT_TRUE(codex_.connect_file(hold_connect_lock(dir_), dir_, std::nullopt, "qwen"));
    // The stored change alone makes the OpenCode row say `pending: ["waiting"]` and
    // `waiting_connect: true`, while its state stays `off` because nothing has been connected.
    ASSERT_TRUE(cn::save_pending_changes(dir_, std::vector{cn::new_waiting_change("opencode", sc::state::PendingConnect{})}));
    // Shows up as `invitations_off: true` for OpenCode only.
    ASSERT_TRUE(cn::set_dont_ask(dir_, "opencode", true));

    auto answer = t_.call("preferences", "tools", "{}");
    ASSERT_TRUE(answer) << answer.error();
    // Compared as one string, so member order, row order and the choice of null or empty string
    // are all part of what is checked. The rows follow the registry's order: Codex, then OpenCode.
    EXPECT_EQ(*answer,
              R"([{"id":"codex","name":"Codex","installed":true,"state":"connected","model":"qwen",)"
              R"("summary":"Settings saved","picks_model":true,"pending":[],"waiting_connect":false,)"
              R"("waiting_disconnect":false,"note":"Requests your routing policy sends to a cloud provider other than )"
              R"(OpenAI fail in Codex for now, with an error saying so.","invitations_off":false},)"
              R"({"id":"opencode","name":"OpenCode","installed":true,"state":"off","model":null,"summary":"",)"
              R"("picks_model":true,"pending":["waiting"],"waiting_connect":true,"waiting_disconnect":false,)"
              R"("note":null,"invitations_off":true}])");
    EXPECT_FALSE(t_.agent().requests.try_recv()) << "the agent isn't asked";
}

TEST_F(ToolsCommand, RecordsThatCantBeListedFailTheCall) {
    // A plain file at the folder's path makes the listing fail with an error, which is different
    // from a folder that is merely missing.
    strell_test_support::write_text(dir_, "a file where the connect folder belongs");
    auto answer = t_.call("preferences", "tools", "{}");
    ASSERT_FALSE(answer);
    // The whole call fails, with no partial rows, and the message names the path at fault.
    EXPECT_NE(answer.error().find(dir_.string()), std::string::npos) << answer.error();
}

}  // namespace
}  // namespace tarnwick::ui::commands
