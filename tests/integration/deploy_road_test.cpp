// The road a device takes from Control's deploy command to an answered chat,
// driven whole: a device registered with a key, the real agent on the Zenoh
// test router, Control's API and the model files from a stand-in, the engine
// builds from a stand-in store, and llama-swap's stand-in handing each chat
// to the llama-server stand-in. The first model of a device answers once its
// deploy is answered; so does a deploy cut short by a kill, after the
// restart; and so does a model deployed after the last one was removed.
//
// With STRELL_REAL_LLAMA_SERVER naming a llama-server program (what
// tests/real_engine/run builds), the same road runs with that program as the
// store's llama-server build and a tiny model of the test's own.

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include "tests/integration/engine_harness.hpp"
#include "tests/integration/enrolled_device.hpp"
#include "tests/support/fake_control.hpp"
#include "tests/support/tiny_llama.hpp"

namespace agent_harness {
namespace {

using strell_test_support::Gate;
using strell_test_support::GatewayClient;
using strell_test_support::HttpReply;
using strell_test_support::HttpStandIn;
using strell_test_support::StandInReply;
using strell_test_support::StandInRequest;
using strell_test_support::ZenohRouter;

constexpr std::string_view kInbox = "devices/d1/inbox";

strell_test_support::ZenohRouterOptions device_login() {
    strell_test_support::ZenohRouterOptions o;
    // The transport the registration hands out logs in as the device.
    o.usrpwd = std::make_pair(std::string("d1"), std::string("k1"));
    return o;
}

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

class DeployRoad : public EngineRun {
protected:
    fs::path out = dir / "agent.out";
    ZenohRouter router{device_login()};
    HttpStandIn control;
    const char* real_server = std::getenv("STRELL_REAL_LLAMA_SERVER");
    // Control's API answers the device's calls with 503 while set.
    std::atomic<bool> api_down{false};

    void SetUp() override {
        EngineRun::SetUp();
        control.on("POST", "/api/v1/devices/headless/register-with-reg-key",
                   StandInReply::json(strell_test_support::register_reply_json("d1", "k1", "", router.endpoint("tcp"))));
        control.on("GET", "/api/v1/models/*", [this](const StandInRequest& r) { return model_file(r); });
        control.on("GET", "/api/v1/agent/*", [this](const StandInRequest&) {
            if (api_down) return StandInReply::json(R"({"detail":"upstream unavailable"})", 503);
            return StandInReply::json(R"({"models":[]})");
        });
        control.on("*", "/api/v1/agent/*", StandInReply::status(204));
    }

    // What Control hands out for a model: its bytes, or the first half of
    // them and the rest once `hold` opens.
    void serve_file(const std::string& name, std::string bytes) {
        std::lock_guard lk(files_mu_);
        files_[name] = File{std::move(bytes), std::nullopt};
    }
    void hold_file(const std::string& name, std::string bytes, const Gate& hold) {
        std::lock_guard lk(files_mu_);
        files_[name] = File{std::move(bytes), hold};
    }

    // A model for the engine in use: the stand-in reads no model, the real
    // server loads this one.
    std::string tiny_model() {
        if (!real_server) return std::string(64 * 1024, 'm');
        if (model_bytes_.empty()) model_bytes_ = strell_test_support::tiny_llama_gguf();
        return model_bytes_;
    }

    void register_device() {
        platform::Command cmd = console_command(root, {"register", "--registration-key", "K"});
        cmd.env["TARNWICK_API_BASE"] = control.base_url() + "/api/v1";
        const Ran ran = run_to_end(std::move(cmd));
        ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
    }

    // Starts the agent and waits until it has subscribed its inbox and
    // announced itself.
    void start_agent() {
        if (!engine_set_up_) {
            if (real_server) builds.offer_file(dir.path(), "llama-cpp", "b7", real_server, "llama-server");
            else builds.offer(dir.path(), "llama-cpp", "b7", "strell_llama_server", "llama-server");
            builds.offer(dir.path(), "llama-swap", "v1", "strell_llama_swap", "llama-swap");
            builds.publish();
            use_stand_in_engine();
            engine_set_up_ = true;
        }
        const std::size_t subscribed = router.subscriptions().size();
        const std::size_t online = payloads_on(router, "vexel/devices/d1/status").size();
        agent = start({"--root", root.string(), "run"}, out, /*supervised=*/true);
        ASSERT_TRUE(router.wait_for_subscriptions(subscribed + 1, kAgentStart)) << slurp(out) << agent_log();
        ASSERT_TRUE(eventually([&] { return payloads_on(router, "vexel/devices/d1/status").size() > online; }, 30s))
            << agent_log();
    }

    // The agent ends as a crash ends it: no offline report, no engine stop.
    void kill_agent() {
        ::kill(static_cast<pid_t>(agent->pid()), SIGKILL);
        (void)agent->wait();
        agent.reset();
    }

    void command(const std::string& json) { router.send_put(std::string(kInbox), json); }
    void deploy(const std::string& id, const std::string& pipeline, const std::string& model) {
        command(R"({"id":")" + id + R"(","type":"DEPLOY_MODEL","pipeline_id":")" + pipeline + R"(","model_name":")" +
                model + R"(","config":{"kind":"language_model","pipeline_id":")" + pipeline + R"(","model_name":")" +
                model + R"(","serving":{"alias":")" + pipeline + R"("}}})");
    }

    // The command's first published result, waiting a while for it.
    std::string result_of(const std::string& id) {
        const std::string key = "vexel/devices/d1/commands/" + id + "/result";
        if (!eventually([&] { return !payloads_on(router, key).empty(); }, 60s)) return "(no result)";
        return payloads_on(router, key).front();
    }
    static std::string progress_key(const std::string& pipeline) {
        return "vexel/devices/d1/models/" + pipeline + "/deployment/progress";
    }

    std::optional<HttpReply> post(const std::string& path, const std::string& body) {
        GatewayClient c(serve_port);
        return c.request("POST", path, {{"content-type", "application/json"}}, body);
    }
    static std::string chat_body(const std::string& model, bool stream) {
        return R"({"model":")" + model + R"(","max_tokens":8,"messages":[{"role":"user","content":"hello there"}])" +
               (stream ? R"(,"stream":true,"stream_options":{"include_usage":true}})" : "}");
    }
    int chat_status(const std::string& model) {
        auto reply = post("/v1/chat/completions", chat_body(model, false));
        return reply ? reply->status : 0;
    }

    // The model answers within a few seconds of its deploy's result: chat
    // completions whole and streamed, each with its token counts; and the
    // real llama-server, which serves them itself, Responses and Messages
    // too.
    void expect_answers(const std::string& model) {
        std::optional<HttpReply> whole;
        ASSERT_TRUE(strell_test_support::eventually(
            [&] {
                whole = post("/v1/chat/completions", chat_body(model, false));
                return whole && whole->status == 200;
            },
            15s, 100ms))
            << (whole ? std::to_string(whole->status) + " " + whole->body : "(no reply)") << agent_log();
        EXPECT_TRUE(has(whole->body, R"("prompt_tokens":)")) << whole->body;
        if (!real_server) EXPECT_TRUE(has(whole->body, "stand-in reply from " + model + " to: hello there")) << whole->body;
        const std::string question = R"("max_tokens":8,"messages":[{"role":"user","content":"hello there"}])";
        const std::string asked = R"({"model":")" + model + R"(",)";
        struct Api {
            std::string path, body, usage, end;
        };
        std::vector<Api> apis{
            {"/v1/chat/completions", chat_body(model, true), R"("prompt_tokens":)", "data: [DONE]"}};
        if (real_server) apis.insert(apis.end(), {
            {"/v1/responses", asked + R"("max_output_tokens":8,"input":"hello there"})", R"("input_tokens":)",
             R"("status":"completed")"},
            {"/v1/responses", asked + R"("max_output_tokens":8,"input":"hello there","stream":true})",
             R"("input_tokens":)", "event: response.completed"},
            {"/v1/messages", asked + question + "}", R"("output_tokens":)", R"("type":"message")"},
            {"/v1/messages", asked + question + R"(,"stream":true})", R"("output_tokens":)", "event: message_stop"},
        });
        for (const Api& api : apis) {
            auto reply = post(api.path, api.body);
            ASSERT_TRUE(reply) << api.path << " " << api.body;
            EXPECT_EQ(reply->status, 200) << api.body << "\n" << reply->body;
            EXPECT_TRUE(has(reply->body, api.usage)) << api.body << "\n" << reply->body;
            EXPECT_TRUE(has(reply->body, api.end)) << api.body << "\n" << reply->body;
            if (!real_server) EXPECT_TRUE(has(reply->body, "stand-in")) << api.body << "\n" << reply->body;
        }
    }

private:
    struct File {
        std::string bytes;
        std::optional<Gate> hold;
    };

    StandInReply model_file(const StandInRequest& r) {
        // /api/v1/models/{name}/download/{device}/agent
        const std::string rest = r.path.substr(std::string("/api/v1/models/").size());
        const std::string name = rest.substr(0, rest.find('/'));
        std::lock_guard lk(files_mu_);
        auto it = files_.find(name);
        if (it == files_.end()) return StandInReply::json(R"({"detail":"no such model"})", 404);
        const File& f = it->second;
        if (!f.hold) return StandInReply::text(f.bytes);
        const std::size_t half = f.bytes.size() / 2;
        return StandInReply::status(200).length(f.bytes.size()).send(f.bytes.substr(0, half)).wait(*f.hold).send(
            f.bytes.substr(half));
    }

    std::mutex files_mu_;
    std::map<std::string, File> files_;
    std::string model_bytes_;
    bool engine_set_up_ = false;
};

TEST_F(DeployRoad, EveryDeployedModelAnswersAfterItsResultAfterACrashAndAfterTheLastWasRemoved) {
    register_device();
    start_agent();

    // A fresh device: the first model Control deploys.
    serve_file("chat.gguf", tiny_model());
    deploy("c1", "chat", "chat.gguf");
    ASSERT_EQ(result_of("c1"), R"({"status":"completed","output":"model deployed"})") << agent_log();
    expect_answers("chat");

    // A deploy whose download a kill cuts short: the restarted download
    // answers the command.
    Gate held;
    hold_file("code.gguf", tiny_model(), held);
    deploy("c2", "code", "code.gguf");
    ASSERT_TRUE(eventually([&] { return !payloads_on(router, progress_key("code")).empty(); }, 30s)) << agent_log();
    kill_agent();
    serve_file("code.gguf", tiny_model());
    start_agent();
    ASSERT_EQ(result_of("c2"), R"({"status":"completed","output":"model deployed"})") << agent_log();
    expect_answers("code");
    expect_answers("chat");

    // Every model removed, then another deployed.
    command(R"({"id":"c3","type":"UNINSTALL_MODEL","pipeline_id":"chat","force_stop":true})");
    command(R"({"id":"c4","type":"UNINSTALL_MODEL","pipeline_id":"code","force_stop":true})");
    for (const char* id : {"c3", "c4"}) {
        const std::string result = result_of(id);
        EXPECT_TRUE(has(result, R"("status":"completed")")) << id << " " << result;
    }
    EXPECT_TRUE(eventually([&] { return chat_status("code") == 503; }, 20s)) << agent_log();
    serve_file("next.gguf", tiny_model());
    deploy("c5", "next", "next.gguf");
    ASSERT_EQ(result_of("c5"), R"({"status":"completed","output":"model deployed"})") << agent_log();
    expect_answers("next");
    held.open();

    // Control's API down while its router stays: the status says which.
    const auto status_lines = [&] {
        const Ran ran = run_to_end(console_command(root, {"status"}));
        EXPECT_EQ(ran.code, 0) << ran.err;
        return ran.out;
    };
    EXPECT_TRUE(has(status_lines(), "  control link: connected\n  control API: reachable\n"));
    api_down = true;
    const std::string outage = status_lines();
    EXPECT_TRUE(has(outage, "  control link: connected\n  control API: unreachable (control api: 503")) << outage;
}

}  // namespace
}  // namespace agent_harness
