#include "core/connect/claude_sessions.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/connect/tool_executable.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/patience.hpp"

namespace strell_core::connect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using strell_test_support::fake_claude;
using strell_test_support::fake_claude_runs;
using strell_test_support::ScopedEnv;

// A private home, a PATH folder for the stand-in, the agent's own
// CLAUDE_CONFIG_DIR set elsewhere, and a fresh process-wide check status.
class ClaudeSessions : public ::testing::Test {
protected:
    // The body runs once all members exist, so the variables are already set when the status is
    // cleared. A status left by an earlier test could otherwise be reused here for up to 30
    // seconds.
    ClaudeSessions() {
        fs::create_directories(bin_);
        forget_claude_session_check();
        set_claude_session_settings({.check_limit = 15s, .reuse = 30s});
    }
    // Status and settings belong to the process, not to the fixture, so they have to be put back
    // by hand for the tests that follow.
    ~ClaudeSessions() override {
        forget_claude_session_check();
        set_claude_session_settings({});
    }

    // Declared first because the members below take their paths from it. Destruction goes the
    // other way round, so this object outlives the variables that point into the folder.
    strell_test_support::TempDir tmp_{"claude-sessions"};
    fs::path bin_ = tmp_ / "bin";
    ScopedEnv home_{"HOME", (tmp_ / "home").string()};
    ScopedEnv path_{"PATH", bin_.string()};
    ScopedEnv agent_dir_{"CLAUDE_CONFIG_DIR", (tmp_ / "agent-claude").string()};
};

TEST_F(ClaudeSessions, TheExecutableOnPathWinsAndFoldersArePassedOver) {
    // PATH doesn't list ~/.local/bin, so finding the program there shows that this folder is
    // searched as well.
    fake_claude(tmp_ / "home/.local/bin", "[]");
    EXPECT_EQ(find_tool_executable(kClaudeCodeExecutable), tmp_ / "home/.local/bin/claude");
    fs::create_directories(bin_ / "claude");
    EXPECT_EQ(find_tool_executable(kClaudeCodeExecutable), tmp_ / "home/.local/bin/claude")
        << "a folder named claude on PATH is no program";
    // The empty folder has to go before a program of the same name can take its place.
    fs::remove(bin_ / "claude");
    fake_claude(bin_, "[]");
    EXPECT_EQ(find_tool_executable(kClaudeCodeExecutable), bin_ / "claude");
}

TEST_F(ClaudeSessions, AnswersAreReadAsAListOfSessions) {
    struct Case {
        const char* what;
        std::string answer;
        int code;
        std::optional<std::size_t> sessions;  // none: the check failed
    };
    // An answer is taken whole or not at all: one negative pid or one doubled member fails the
    // check, where an unknown member is just passed over.
    const Case cases[] = {
        {"nothing open", "  []\n", 0, 0},
        {"one session, unknown members ignored",
         R"([{"sessionId":"s-1","pid":42,"name":null,"future":{"x":1}}])", 0, 1},
        {"an object given as its values", R"([["s-2", 7, "n", "/w", "k"]])", 0, 1},
        {"a member given twice", R"([{"sessionId":"a","sessionId":"b"}])", 0, std::nullopt},
        {"a negative pid", R"([{"pid":-1}])", 0, std::nullopt},
        {"text that isn't JSON", "no such command: agents", 0, std::nullopt},
        {"more after the array", "[] []", 0, std::nullopt},
        {"exit code 1", "[]", 1, std::nullopt},
    };
    for (const Case& c : cases) {
        // Outside a pass each call runs the program again, so a failure in one case doesn't carry
        // over to the next.
        fake_claude(bin_, c.answer, c.code);
        const auto got = claude_code_sessions(std::nullopt);
        // Keeps an empty list (0) apart from a failed check (none).
        EXPECT_EQ(got ? std::optional(got->size()) : std::nullopt, c.sessions) << c.what;
    }
    fake_claude(bin_, R"([{"sessionId":"s-1","pid":42,"cwd":"/work/p","kind":"interactive","x":[]}])");
    const auto one = claude_code_sessions(std::nullopt);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->front(), (Session{"s-1", 42u, std::nullopt, "/work/p", "interactive"}));
    // The first 14 characters are the arguments and the bar. What follows the bar is the
    // CLAUDE_CONFIG_DIR that the run saw, which the next test looks at.
    EXPECT_EQ(fake_claude_runs(bin_).back().substr(0, 14), "agents --json|");
}

TEST_F(ClaudeSessions, TheChildGetsTheFolderItIsAskedAbout) {
    fake_claude(bin_, "[]");
    // For ~/.claude, the default folder, the child runs without CLAUDE_CONFIG_DIR, recorded as
    // "-", although the agent has it set. Another folder is passed in the variable, and asking
    // about no folder leaves the agent's own value in place.
    ASSERT_TRUE(claude_code_sessions(tmp_ / "home/.claude"));
    ASSERT_TRUE(claude_code_sessions(tmp_ / "work/.claude"));
    ASSERT_TRUE(claude_code_sessions(std::nullopt));
    EXPECT_EQ(fake_claude_runs(bin_), (std::vector<std::string>{
                                          "agents --json|-",
                                          "agents --json|" + (tmp_ / "work/.claude").string(),
                                          "agents --json|" + (tmp_ / "agent-claude").string(),
                                      }));
}

TEST_F(ClaudeSessions, AFailedCheckIsRememberedForAWhile) {
    // Not installed: the check fails, but there is nothing to report.
    EXPECT_FALSE(claude_code_sessions(std::nullopt));
    EXPECT_FALSE(claude_session_check_failed());

    set_claude_session_settings({.check_limit = 300ms, .reuse = 30s});
    fake_claude(bin_, "[]", 0, /*hang=*/true);
    // Clears the status so that the next question has to run the hanging program.
    forget_claude_session_check();
    // Read after the reset, so that before + 1 and before + 2 count only the changes made from
    // here on.
    const auto before = session_check_generation();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(claude_session_check_failed()) << "a run past the limit fails";
    EXPECT_LT(std::chrono::steady_clock::now() - start, strell_test_support::patience(10s));
    EXPECT_EQ(session_check_generation(), before + 1);

    fake_claude(bin_, "[]");
    EXPECT_TRUE(claude_session_check_failed()) << "the last run still counts";
    EXPECT_EQ(fake_claude_runs(bin_).size(), 1u) << "without a new run";

    // With a reuse of 0 s the stored failure is too old at once. The new run turns the status from
    // failed to answered, and that turn is what moves the generation on.
    set_claude_session_settings({.check_limit = 15s, .reuse = 0s});
    EXPECT_FALSE(claude_session_check_failed()) << "a new run answers";
    EXPECT_EQ(fake_claude_runs(bin_).size(), 2u);
    EXPECT_EQ(session_check_generation(), before + 2);
    EXPECT_FALSE(claude_session_check_failed());
    EXPECT_EQ(session_check_generation(), before + 2) << "answered twice: no change";
}

TEST_F(ClaudeSessions, APassChecksEachFolderOnce) {
    fake_claude(bin_, R"([{"sessionId":"a"}])");
    with_claude_session_cache([&] {
        EXPECT_EQ(claude_code_sessions(tmp_ / "p/.claude")->size(), 1u);
        // From here on a run would give an empty list, so a size of 1 can only come from the memo.
        fake_claude(bin_, "[]");
        with_claude_session_cache([&] {  // a nested pass shares the memo
            EXPECT_EQ(claude_code_sessions(tmp_ / "p" / ".claude")->size(), 1u);
        });
        EXPECT_EQ(claude_code_sessions(tmp_ / "p/.claude")->size(), 1u);
        // Asking about no folder is a question of its own, not answered by the memo for p/.claude,
        // so it makes the second run.
        EXPECT_EQ(claude_code_sessions(std::nullopt)->size(), 0u);
    });
    EXPECT_EQ(fake_claude_runs(bin_).size(), 2u);
    EXPECT_EQ(claude_code_sessions(tmp_ / "p/.claude")->size(), 0u) << "the memo went with the pass";

    // Each thread has its own.
    with_claude_session_cache([&] {
        ASSERT_TRUE(claude_code_sessions(std::nullopt));
        // Joined inside the pass, so the outer thread's memo is still live and yet not used. Run 3
        // was the call after the first pass, run 4 the one above, and run 5 is this one.
        std::thread([] { EXPECT_TRUE(claude_code_sessions(std::nullopt)); }).join();
    });
    EXPECT_EQ(fake_claude_runs(bin_).size(), 5u);
}

TEST(ClaudeSessionFolders, RecordsThenWaitingChanges) {
    ListedRecord code;
    code.record.tool = "claude";
    code.record.path = "/h/p/.claude/settings.json";
    code.written_doc = boost::json::parse(R"({"env":{"ANTHROPIC_BASE_URL":"x"}})");
    ListedRecord desktop = code;
    desktop.record.path = "/h/Claude/claude_desktop_config.json";
    desktop.written_doc = boost::json::parse(R"({"deploymentMode":"3p"})");
    ListedRecord codex = code;
    codex.record.tool = "codex";
    ListedRecord bare = code;
    bare.record.path = "settings.json";

    state::Pending waiting;
    waiting.tool = "claude";
    waiting.part = "code";
    waiting.dir = "/h/p/.claude";
    state::Pending desktop_wait = waiting;
    desktop_wait.part = "desktop";
    state::Pending no_dir = waiting;
    no_dir.dir.reset();

    const std::vector<ListedRecord> listing = {code, desktop, codex, bare, code};
    const std::vector<state::Pending> changes = {desktop_wait, waiting, no_dir};
    // Three folders from eight inputs: code is listed twice and isn't merged, and waiting adds the
    // third. The desktop record and change, the codex record, the path with no folder and the
    // change with no dir give nothing.
    EXPECT_EQ(claude_code_config_dirs(listing, changes), std::vector<fs::path>(3, "/h/p/.claude"));
}

TEST(ClaudeSessionNotes, NamesAndResumeCommands) {
    strell_test_support::TempDir tmp{"claude-resume"};
    const std::string home = (tmp / "u1").string();
    const ScopedEnv home_env{"HOME", home};
    const auto session = [](std::optional<std::string> id, std::optional<std::string> cwd) {
        Session s;
        s.session_id = std::move(id);
        s.cwd = std::move(cwd);
        return s;
    };
    struct Case {
        Session session;
        std::string description;
        std::optional<std::string> command;
    };
    // The name replaces the id in the description, but the command still goes by the id.
    Session named = session("s1", home + "/code/app");
    named.name = "fix the build";
    Session by_pid;
    by_pid.pid = 42;
    // For a folder inside HOME the ~ stays outside the quotes, since a shell doesn't expand a
    // quoted one: home + "/code/app" becomes ~/'code/app'. A folder name with a straight quote, or
    // with U+2019 or U+201B, still gets its description but no command, even when the id is good.
    const Case cases[] = {
        {session("s1", std::nullopt), "s1", "claude --resume s1"},
        {named, "fix the build in ~/code/app", "cd ~/'code/app'; claude --resume s1"},
        {session("s1", home), "s1 in ~/", "cd ~; claude --resume s1"},
        {session("s1", "/srv/app"), "s1 in /srv/app", "cd '/srv/app'; claude --resume s1"},
        {session("0b9c-4f_1.2", "/srv/a b"), "0b9c-4f_1.2 in /srv/a b", "cd '/srv/a b'; claude --resume 0b9c-4f_1.2"},
        // A backslash is a folder name's own character here.
        {session("s1", "/srv/a\\b"), "s1 in /srv/a\\b", "cd '/srv/a\\b'; claude --resume s1"},
        {session("s1", home + "/bob's"), "s1 in ~/bob's", std::nullopt},
        {session("s1", "/srv/it\u2019s"), "s1 in /srv/it\u2019s", std::nullopt},
        {session("s1", "/srv/\u201bq"), "s1 in /srv/\u201bq", std::nullopt},
        {session(std::nullopt, "/srv/app"), "a session in /srv/app", std::nullopt},
        {by_pid, "a session (process 42)", std::nullopt},
        // The id goes into a shell command: nothing but the characters ids are made of.
        {session("s1; rm -rf ~", std::nullopt), "s1; rm -rf ~", std::nullopt},
        {session("$(id)", "/srv/app"), "$(id) in /srv/app", std::nullopt},
        {session("", std::nullopt), "", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe_claude_session(c.session), c.description);
        EXPECT_EQ(claude_resume_command(c.session), c.command) << c.description;
    }
    // With neither id, name, folder nor pid there is still a text to show. The empty id in the
    // last case above is different: it counts as given, and the description is empty.
    EXPECT_EQ(describe_claude_session(Session{}), "a session");
}

}  // namespace
}  // namespace strell_core::connect
