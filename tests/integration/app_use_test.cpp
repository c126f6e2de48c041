// The running agent notes which coding app sent its gateway's requests, in
// used.json of its connect state folder.

#include <sys/stat.h>

#include <boost/json/parse.hpp>

#include "tests/integration/agent_harness.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gateway_client.hpp"

namespace {

using namespace agent_harness;
using strell_test_support::GatewayClient;

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class AppUse : public AgentRun {
protected:
    // Both paths are built from `dir` and `root` of the base, which is constructed before these
    // members are initialized.
    fs::path out = dir / "agent.out";
    fs::path used = root / "state/connect/used.json";

    // A failed ASSERT returns only from this helper, so the test itself goes on after a missing
    // reply.
    void send(std::string_view method, std::string_view target, std::string user_agent) {
        GatewayClient c(serve_port);
        auto reply = c.request(method, target, {{"User-Agent", std::move(user_agent)}, {"Content-Type", "application/json"}},
                               method == "POST" ? R"({"model":"qwen","messages":[{"role":"user","content":"hi"}]})" : "");
        ASSERT_TRUE(reply) << "no reply to " << target;
    }
    // The members of used.json, once it names `app`.
    boost::json::object wait_for(std::string_view app) {
        // Keeps the last object that parsed, so a timeout still returns what was there; a later
        // `at` for a missing app then throws.
        boost::json::object seen;
        EXPECT_TRUE(strell_test_support::eventually([&] {
            boost::system::error_code ec;
            auto v = boost::json::parse(slurp(used), ec);
            // A missing or half-written file counts as not ready yet and is read again.
            if (ec || !v.is_object()) return false;
            seen = v.as_object();
            return seen.contains(app);
        })) << slurp(used) << slurp(out);
        return seen;
    }
};

TEST_F(AppUse, RequestsNoteTheirAppOnce) {
    start_gateway_agent(out);
    // Noted only for inference requests whose header names an app.
    send("GET", "/v1/models", "codex_cli_rs/0.4");
    // The trailing byte 0x80 is outside ASCII, and this header must not count as naming an app.
    send("POST", "/v1/chat/completions", "codex_cli_rs/0.4\x80");
    // The two clock readings bracket the noting; all are whole seconds, so equality is allowed at
    // both ends.
    const std::uint64_t before = unix_now();
    send("POST", "/v1/chat/completions", "opencode/0.5");
    const auto first = wait_for("opencode");
    const std::uint64_t after = unix_now();
    ASSERT_TRUE(first.at("opencode").is_int64()) << slurp(used);
    const auto noted = static_cast<std::uint64_t>(first.at("opencode").as_int64());
    EXPECT_GE(noted, before);
    EXPECT_LE(noted, after);
    const std::string text = "{\n  \"opencode\": " + std::to_string(noted) + "\n}";
    EXPECT_EQ(slurp(used), text);
    struct stat st {};
    ASSERT_EQ(::stat(used.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second request a second later keeps the first time.
    std::this_thread::sleep_for(1100ms);
    // This repeat leaves no change to wait for, so the request from a new app follows it and its
    // entry shows when to compare.
    send("POST", "/v1/chat/completions", "opencode/0.5");
    send("POST", "/v1/messages", "claude-cli/2.0.14 (external, cli)");
    const auto both = wait_for("claude");
    EXPECT_EQ(both.at("opencode"), first.at("opencode"));
    // Checked only now, when later requests have been noted, as an early absence would prove
    // little.
    EXPECT_FALSE(both.contains("codex")) << slurp(used);
    // `claude` was noted last yet stands first, so entries are not simply appended.
    EXPECT_TRUE(slurp(used).starts_with("{\n  \"claude\": ")) << slurp(used);
}

}  // namespace
