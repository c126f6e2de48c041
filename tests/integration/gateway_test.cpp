// The running agent's gateway, from outside: the replies it gives by itself,
// its refusals, CORS, idle connections at the connection cap and a port held
// by another program.

#include <sys/resource.h>

#include "core/settings/paths.hpp"
#include "core/state/desired.hpp"
#include "core/state/session.hpp"
#include "tests/core/routing/fixture.hpp"
#include "tests/integration/agent_harness.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gateway_client.hpp"
#include "tests/support/http_stand_in.hpp"

namespace {

using namespace agent_harness;
using strell_test_support::GatewayClient;
using strell_test_support::HttpReply;
using Lines = std::vector<std::string>;

std::string length(const HttpReply& r) { return "Content-Length: " + std::to_string(r.body.size()); }

class Gateway : public AgentRun {
protected:
    fs::path out = dir / "agent.out";

    void start_agent() { start_gateway_agent(out); }
    // The serving proxy's cap for this computer's connections, as the agent logged it.
    std::size_t loopback_cap() {
        if (!log_shows("gateway connection caps")) return 0;
        const std::string log = agent_log();
        const auto at = log.find(" loopback=", log.find("gateway connection caps"));
        return at == std::string::npos ? 0 : std::stoul(log.substr(at + 10));
    }
    std::optional<HttpReply> get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        GatewayClient c(serve_port);
        return c.request("GET", target, headers);
    }
};

TEST_F(Gateway, HealthAndModelListsInBothShapes) {
    start_agent();
    auto healthz = get("/healthz");
    ASSERT_TRUE(healthz);
    EXPECT_EQ(healthz->status, 200);
    EXPECT_EQ(healthz->body, R"({"status":"ok","device_id":null,"version":")" STRELL_VERSION R"(","in_use":null})");
    EXPECT_EQ(healthz->header_lines(), (Lines{"content-type: application/json", "Vary: Origin", length(*healthz)}));

    auto health = get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 503);
    EXPECT_EQ(health->body, R"({"error":{"message":"no model is ready on this computer","type":"unavailable"}})");

    auto openai = get("/v1/models");
    ASSERT_TRUE(openai);
    EXPECT_EQ(openai->status, 200);
    EXPECT_EQ(openai->body, R"({"object":"list","data":[]})");
    auto anthropic = get("/v1/models?limit=20", {{"anthropic-version", "2023-06-01"}});
    ASSERT_TRUE(anthropic);
    EXPECT_EQ(anthropic->body, R"({"first_id":null,"last_id":null,"data":[],"has_more":false})");
    EXPECT_EQ(anthropic->header_lines(), (Lines{"content-type: application/json", "Vary: Origin", length(*anthropic)}));

    auto one = get("/v1/models/qwen");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->status, 404);
    EXPECT_EQ(one->body, R"({"error":{"message":"Tarnwick Strell lists no model named qwen","type":"invalid_request_error"}})");
    auto one_anthropic = get("/v1/models/qwen", {{"anthropic-version", "2023-06-01"}});
    ASSERT_TRUE(one_anthropic);
    EXPECT_EQ(one_anthropic->body,
              R"({"type":"error","error":{"type":"not_found_error","message":"Tarnwick Strell lists no model named qwen"}})");
}

TEST_F(Gateway, HealthzNamesTheDestinationInUse) {
    // A policy that sends every request to a cloud provider whose key is set.
    strell_core::state::DesiredState desired;
    desired.routing_policy = routing_test::policy(routing_test::key("k1", "openai", "gpt-x"));
    desired.telemetry_interval_secs = 1;
    ASSERT_TRUE(strell_core::state::save_desired_state(desired, root));
    extra_env = {{"OPENAI_API_KEY", "sk-test"}};
    start_agent();
    const std::string want = R"({"status":"ok","device_id":null,"version":")" STRELL_VERSION
                             R"(","in_use":{"destination":"openai","model":"gpt-x","name":"gpt-x","step":1}})";
    std::string seen;
    EXPECT_TRUE(strell_test_support::eventually(
        [&] {
            auto r = get("/healthz");
            seen = r ? r->body : std::string("(no reply)");
            return seen == want;
        },
        30s, 100ms))
        << seen;
}

TEST_F(Gateway, RefusalsAndCors) {
    // A peer route, so that inference requests get as far as their bodies
    // (no model serves here); without this device's credential the peer is
    // passed over.
    // A limit of 64 MiB makes the body budget that of four whole bodies.
    extra_env = {{"TARNWICK_MAX_REQUEST_MIB", "64"}, {"TARNWICK_PEER_ROUTE", "http://127.0.0.1:9"}};
    start_agent();
    const std::string refused = R"({"error":{"message":"this page isn't allowed to use Tarnwick Strell","type":"invalid_request_error"}})";
    GatewayClient c(serve_port);
    auto preflight_refused = c.request("OPTIONS", "/v1/chat/completions", {{"Origin", "https://evil.example"}});
    ASSERT_TRUE(preflight_refused);
    EXPECT_EQ(preflight_refused->status, 403);
    EXPECT_EQ(preflight_refused->body, refused);
    auto bad_host = c.request("GET", "/v1/models", {{"Host", "attacker.example:8100"}});
    ASSERT_TRUE(bad_host);
    EXPECT_EQ(bad_host->status, 403);
    EXPECT_EQ(bad_host->body, refused);
    auto unknown = c.request("DELETE", "/v1/messages");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(unknown->body, R"({"type":"error","error":{"type":"not_found_error","message":"Not Found"}})");
    auto unknown_openai = c.request("GET", "/v2/whatever");
    ASSERT_TRUE(unknown_openai);
    EXPECT_EQ(unknown_openai->body,
              R"({"error":{"message":"Tarnwick Strell doesn't serve GET /v2/whatever","type":"invalid_request_error"}})");

    auto preflight = c.request("OPTIONS", "/v1/messages",
                               {{"Origin", "http://localhost:5173"},
                                {"Access-Control-Request-Method", "POST"},
                                {"Access-Control-Request-Headers", "content-type,x-api-key"},
                                {"Access-Control-Request-Private-Network", "true"}});
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 204);
    EXPECT_EQ(preflight->header_lines(),
              (Lines{"Access-Control-Allow-Methods: GET, POST, OPTIONS",
                     "Access-Control-Allow-Headers: content-type,x-api-key",
                     "Access-Control-Allow-Private-Network: true", "Access-Control-Max-Age: 86400", "Vary: Origin",
                     "Access-Control-Allow-Origin: http://localhost:5173",
                     "Access-Control-Expose-Headers: x-tarnwick-destination, x-tarnwick-model, x-tarnwick-name, "
                     "x-tarnwick-step"}));
    auto read_by_page = c.request("GET", "/healthz", {{"Origin", "http://127.0.0.1:3000"}});
    ASSERT_TRUE(read_by_page);
    EXPECT_EQ(*read_by_page->header("Access-Control-Allow-Origin"), "http://127.0.0.1:3000");
    EXPECT_EQ(*read_by_page->header("Vary"), "Origin");

    // A declared length over the limit is refused before the body is read.
    GatewayClient large(serve_port);
    large.send_raw("POST /v1/messages HTTP/1.1\r\nHost: localhost\r\nContent-Length: 67108865\r\n\r\n");
    auto too_large = large.read_reply();
    ASSERT_TRUE(too_large);
    EXPECT_EQ(too_large->status, 413);
    EXPECT_EQ(too_large->body, R"j({"type":"error","error":{"type":"request_too_large","message":"the request is larger than Tarnwick Strell takes (64 MiB)"}})j");
    EXPECT_TRUE(large.closed_by_server());

    // Bodies that stall hold only what they have sent of the budget: more
    // of them than it holds of whole limits lock nobody out.
    std::vector<GatewayClient> held;
    for (int i = 0; i < 5; ++i) {
        held.emplace_back(serve_port);
        held.back().send_raw("POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n");
    }
    // The agent starts reading them as it gets to them, which on a loaded
    // machine can take a while: every request meanwhile is read and routed.
    // Its only destination, the peer, needs a credential this device doesn't
    // hold.
    for (int i = 0; i < 10; ++i) {
        GatewayClient complete(serve_port);
        auto routed = complete.request("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
                                       R"({"model":"m","messages":[]})");
        ASSERT_TRUE(routed) << i;
        EXPECT_EQ(routed->status, 502) << i << ": " << routed->body;
        EXPECT_NE(routed->body.find("none of the destinations in this computer's route answered"), std::string::npos)
            << routed->body;
        std::this_thread::sleep_for(200ms);
    }
}

TEST_F(Gateway, IdleConnectionsMakeRoomForNewOnes) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 1024 && files.rlim_max >= 1024) {
        files.rlim_cur = 1024;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    start_agent();
    // 512 unless the open-file limit leaves room for fewer.
    const std::size_t cap = loopback_cap();
    ASSERT_GT(cap, 64u) << agent_log();
    std::vector<GatewayClient> open;
    for (std::size_t i = 0; i < cap; ++i) open.emplace_back(serve_port);
    // Served in turn: every one of them holds a slot now.
    for (std::size_t i = 0; i < cap; i += 64) ASSERT_TRUE(open[i].request("GET", "/healthz")) << i;
    ASSERT_TRUE(open.back().request("GET", "/healthz"));
    auto closed = [&] {
        std::size_t n = 0;
        for (GatewayClient& c : open) n += c.closed_by_server(2ms);  // a poll of about 1 ms each
        return n;
    };
    for (std::size_t extra = 1; extra <= 2; ++extra) {
        GatewayClient newer(serve_port);
        auto served = newer.request("GET", "/healthz");
        ASSERT_TRUE(served) << extra;
        EXPECT_EQ(served->status, 200);
        std::size_t seen = 0;
        EXPECT_TRUE(strell_test_support::eventually([&] { return (seen = closed()) == extra; }, 10s)) << extra << ": " << seen;
        open.push_back(std::move(newer));
    }
    // The ones asked last are not among those closed.
    EXPECT_TRUE(open[cap - 1].request("GET", "/healthz"));
    EXPECT_TRUE(open.back().request("GET", "/healthz"));
}

// Bodies that trickle in hold no slot for long: with every slot's request
// waiting for the rest of its body, a newcomer takes the slowest one's place
// at once, and each is ended (408) once its grace is over.
TEST_F(Gateway, BodiesThatTrickleInLockNobodyOut) {
    // A peer route, so that inference requests get as far as their bodies.
    extra_env = {{"TARNWICK_PEER_ROUTE", "http://127.0.0.1:9"}};
    start_agent();
    const std::size_t cap = loopback_cap();
    ASSERT_GT(cap, 64u) << agent_log();
    std::vector<GatewayClient> trickling;
    for (std::size_t i = 0; i < cap; ++i) {
        trickling.emplace_back(serve_port);
        trickling.back().send_raw("POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n{");
    }
    std::this_thread::sleep_for(1s);  // every one of them waits for its body by now
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        GatewayClient newcomer(serve_port);
        auto served = newcomer.request("GET", "/healthz");
        ASSERT_TRUE(served) << i;
        EXPECT_EQ(served->status, 200) << i;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    std::size_t ended = 0;
    for (GatewayClient& c : trickling) {
        auto reply = c.read_reply(20s);
        if (reply && reply->status == 408) ++ended;
    }
    EXPECT_EQ(ended, cap) << agent_log();
}

// Under a file limit that can't hold 512 connections the cap comes down to
// what it can, said once, so idle connections give way before accepting
// runs out of files and a new client is served.
TEST_F(Gateway, TheCapFollowsTheOpenFileLimit) {
    agent = start({"--nofile=256:256", TARNWICK_BINARY, "--root", root.string(), "run"}, out, /*supervised=*/true,
                  "/usr/bin/prlimit");
    ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(out);
    ASSERT_TRUE(strell_test_support::eventually([&] { return get("/healthz").has_value(); }, 30s)) << agent_log();
    ASSERT_TRUE(log_shows("gateway connection caps")) << agent_log();
    EXPECT_EQ(loopback_cap(), 30u) << agent_log();
    EXPECT_NE(agent_log().find("open_files=256 loopback=30 other_devices=3 claude_gateway=30"), std::string::npos)
        << agent_log();
    std::vector<GatewayClient> idle;
    for (int i = 0; i < 200; ++i) idle.emplace_back(serve_port);
    for (int i = 0; i < 3; ++i) {
        GatewayClient c(serve_port);
        auto served = c.request("GET", "/healthz");
        ASSERT_TRUE(served) << i;
        EXPECT_EQ(served->status, 200);
    }
    EXPECT_EQ(log_count("gateway connection caps"), 1u);
    EXPECT_EQ(log_count("couldn't accept a connection"), 0u) << agent_log();
}

TEST_F(Gateway, APortHeldByAnotherProgramLeavesTheAgentRunningWithoutItsGateway) {
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    (void)::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(serve_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    agent = start({"--root", root.string(), "run"}, out, /*supervised=*/true);
    ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(out);
    const std::string expected = "serving port " + std::to_string(serve_port) + " is already in use by another process";
    const strell_test_support::Deadline deadline(20s);
    while (slurp(out).find(expected) == std::string::npos && !deadline.passed())
        std::this_thread::sleep_for(50ms);
    const std::string log = slurp(out);
    EXPECT_NE(log.find("serving proxy failed"), std::string::npos) << log;
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    EXPECT_TRUE(wait_for_status(5s));  // the agent goes on
    ::close(holder);
}

}  // namespace

// An orderly stop drains the gateway: a reply in flight finishes within the
// stop's limit, a new request meanwhile is refused, and a stream still open
// when the limit passes ends with an error event in its API and the end of
// its chunked body, which the log says: one whose upstream goes on, and one
// whose upstream has gone quiet.
TEST_F(Gateway, AnOrderlyStopLetsRepliesFinishAndEndsTheRestReadably) {
    strell_test_support::HttpStandIn peer;
    const std::string delta = R"({"choices":[{"index":0,"delta":{"content":"x"}}]})";
    peer.on("POST", "/v1/chat/completions", [delta](const strell_test_support::StandInRequest& r) {
        const bool endless = r.body.find("\"endless\"") != std::string::npos;
        auto reply = strell_test_support::StandInReply::sse();
        if (r.body.find("\"quiet\"") != std::string::npos) return reply.event(delta).silence();
        for (int i = 0; i < (endless ? 1200 : 8); ++i) reply.event(delta).delay(100ms);
        if (!endless) reply.event("[DONE]");
        return reply;
    });
    // A peer is reached with the membership credential this device fetches from Control.
    strell_test_support::HttpStandIn control;
    control.on("GET", "/agent/d1/membership-credential",
               strell_test_support::StandInReply::json(
                   R"({"credential":"c","kid":"k1","expires_at":"2099-01-01T00:00:00Z"})"));
    control.on("GET", "/agent/d1/org-verification-keys",
               strell_test_support::StandInReply::json(R"({"owner":"o","issuer":"i","audience":"a","keys":[]})"));
    control.on("GET", "/agent/d1/available-models", strell_test_support::StandInReply::json(R"({"models":[]})"));
    strell_core::state::Session session;
    session.identity = {"d1", "device-api-key", control.base_url(), std::string("Desk"), std::nullopt};
    session.transport.kind = "zenoh";
    ASSERT_TRUE(strell_core::state::save_session(strell_core::paths::session_file(root), session));
    extra_env = {{"TARNWICK_PEER_ROUTE", peer.base_url()}, {"TARNWICK_TEST_TIMINGS", "drain_limit=2000"}};
    start_agent();
    const auto chat = [](const char* model) {
        return std::string(R"({"model":")") + model + R"(","stream":true,"messages":[{"role":"user","content":"hi"}]})";
    };
    const std::vector<std::pair<std::string, std::string>> json{{"Content-Type", "application/json"}};
    // The peer is passed over until the credential from Control is stored,
    // which comes a moment after Control was asked for it: wait for a reply.
    ASSERT_TRUE(strell_test_support::eventually(
        [&] {
            auto probe = GatewayClient(serve_port).request("POST", "/v1/chat/completions", json, chat("short"));
            return probe && probe->status == 200;
        },
        30s))
        << agent_log();
    GatewayClient endless(serve_port);
    endless.send("POST", "/v1/chat/completions", json, chat("endless"));
    ASSERT_TRUE(endless.received("data: ", 30s)) << endless.unread() << agent_log();
    GatewayClient quiet(serve_port);
    quiet.send("POST", "/v1/chat/completions", json, chat("quiet"));
    ASSERT_TRUE(quiet.received("data: ", 30s)) << quiet.unread();
    GatewayClient finishing(serve_port);
    finishing.send("POST", "/v1/chat/completions", json, chat("short"));
    ASSERT_TRUE(finishing.received("data: ", 30s)) << finishing.unread();

    ask(socket(), "\"Shutdown\"\n");
    // Finished whole within the limit.
    ASSERT_TRUE(finishing.received("data: [DONE]", 30s)) << finishing.unread();
    EXPECT_TRUE(finishing.received("\r\n0\r\n\r\n", 10s)) << finishing.unread();
    // Refused while the stop waits.
    auto refused = GatewayClient(serve_port).request("POST", "/v1/chat/completions", json, chat("short"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_NE(refused->body.find("Tarnwick Strell is stopping"), std::string::npos) << refused->body;
    // Ended readably once the limit passed.
    for (GatewayClient* open : {&endless, &quiet}) {
        ASSERT_TRUE(open->received("\"code\":\"agent_stopping\"", 30s)) << open->unread();
        EXPECT_TRUE(open->received("\r\n0\r\n\r\n", 10s)) << open->unread();
    }
    EXPECT_EQ(wait_exit(*agent, 60s), 0) << agent_log();
    agent.reset();
    EXPECT_NE(agent_log().find("ended replies still open when the stop's wait was over replies=2 "
                               "ended_with_error_event=2 why=\"the agent is stopping\""),
              std::string::npos)
        << agent_log();
}
