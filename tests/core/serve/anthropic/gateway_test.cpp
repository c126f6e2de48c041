// The Claude gateway's handler on its real listener, against a stand-in
// serving proxy read from its request log: the guards and routes, the model
// list of the slots' models, and what a forwarded request becomes on the way.

#include "core/serve/anthropic/gateway.hpp"

#include "core/daemon/claude_gateway.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <functional>
#include <future>
#include <thread>

#include "core/connect/used.hpp"
#include "core/log/capture.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serve/errors.hpp"
#include "core/serve/request.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gateway_client.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/patience.hpp"

namespace claude_gateway_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace connect = strell_core::connect;
namespace daemon = strell_core::daemon;
namespace runtime = strell_core::runtime;
namespace sv = strell_core::serve;
using strell_core::log::Capture;
using strell_core::log::Level;
using strell_test_support::eventually;
using strell_test_support::Gate;
using strell_test_support::GatewayClient;
using strell_test_support::HttpReply;
using strell_test_support::HttpStandIn;
using strell_test_support::ScopedEnv;
using strell_test_support::StandInReply;
using strell_test_support::StandInRequest;
using strell_test_support::TempDir;
using namespace std::chrono_literals;

// The display name differs from the name, so using one in place of the other would show.
connect::ServingModel served(std::string name, std::optional<std::uint32_t> window = std::nullopt) {
    connect::ServingModel m;
    m.name = std::move(name);
    m.display_name = m.name + " shown";
    m.context_window = window;
    return m;
}

// One connect folder for the whole program: the first one registered is the
// process's.
const fs::path& used_folder() {
    // The folder is static because it must last as long as the registration, which holds for the
    // whole process. It is declared before registered, whose initializer reads its path. A
    // static's initializer runs once, so any number of tests may call this function and only the
    // first call registers.
    static TempDir dir{"claude-used"};
    static const bool registered = [] {
        connect::set_used_record_folder(dir.path());
        return true;
    }();
    (void)registered;
    return dir.path();
}

// Kept in one place because two tests compare the gateway's answer with this exact text.
constexpr std::string_view kNothingServes =
    "no language model is serving on this device; deploy one and turn on serving in Control, or disconnect Claude "
    "with `tarnwick disconnect claude`";

// A missing member makes at throw, and text that is not JSON makes parse throw, so a reply of
// another form fails the test instead of reading as an empty message.
std::string error_message(const std::string& body) {
    const auto v = boost::json::parse(body);
    return std::string(v.at("error").at("message").as_string());
}

struct ClaudeGateway : ::testing::Test {
    runtime::Runtime rt;
    HttpStandIn proxy;
    std::uint16_t port = strell_test_support::free_tcp_port();
    ScopedEnv gateway_port{"TARNWICK_CLAUDE_GATEWAY_PORT", std::to_string(port)};
    std::optional<ScopedEnv> serving_port;
    sv::anthropic::ServedModelsWatch models{std::vector<connect::ServingModel>{}};
    runtime::CancellationToken stop;
    std::future<void> run;
    // Captures from before the listener starts, so start can't miss the line that says it is
    // bound.
    Capture logs{"strell_core::serve::anthropic::gateway", "strell_core::daemon"};

    // Cancels the listener and waits for it before the members it was started with are destroyed.
    // A test that never called start leaves run without a state, and waiting on such a future is
    // undefined, hence the check. The wait gives up after ten seconds, so a listener that doesn't
    // stop won't block here for good.
    ~ClaudeGateway() override {
        stop.cancel();
        if (run.valid()) run.wait_for(10s);
    }
    void start(daemon::ClaudeGatewaySettings settings = {}, std::optional<std::uint16_t> upstream = std::nullopt) {
        (void)used_folder();
        serving_port.emplace("TARNWICK_SERVE_PORT", std::to_string(upstream.value_or(proxy.port())));
        // The strand keeps the listener's own steps from running at the same time on several of
        // the runtime's threads, and use_future yields the future that the destructor waits for.
        run = asio::co_spawn(asio::make_strand(rt.executor()),
                             daemon::run_claude_gateway_listener(rt.executor(), models, &rt.blocking(), settings, stop),
                             asio::use_future);
        ASSERT_TRUE(logs.wait_for("Claude gateway bound")) << logs.text();
    }
    std::optional<HttpReply> ask(std::string_view method, std::string_view target,
                                 const std::vector<std::pair<std::string, std::string>>& headers = {},
                                 std::string_view body = {}) {
        // A new connection for each request, so that no request depends on what an earlier one
        // left behind on the wire.
        GatewayClient client(port);
        return client.request(method, target, headers, body);
    }
    std::optional<HttpReply> post(std::string_view body,
                                  std::vector<std::pair<std::string, std::string>> headers = {},
                                  std::string_view path = "/v1/messages") {
        // Added after the caller's headers, which is why the list is taken by value.
        headers.emplace_back("Content-Type", "application/json");
        return ask("POST", path, headers, body);
    }
    // The one body the serving proxy received, as JSON text.
    std::string forwarded_body() {
        const auto got = proxy.requests();
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? std::string() : got.back().body;
    }
};

TEST_F(ClaudeGateway, GuardsAndRoutes) {
    models.send({served("qwen")});
    // With a model serving and a route that would answer, a refusal below can only come from the
    // gateway's own checks.
    proxy.on("POST", "/v1/messages", StandInReply::json(R"({"ok":true})"));
    start();
    struct Case {
        const char* what;
        const char* method;
        const char* target;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    // A refused request gets a bare status with neither body nor content type. The guards answer
    // 403 when an Origin header is there, even an empty one, or when Host names another machine. A
    // method or path without a route is a 404, and that includes the right path with the wrong
    // method: GET of the messages route is not a 405.
    const Case cases[] = {
        {"a browser, even for the model list", "GET", "/v1/models", {{"Origin", "https://example.com"}}, 403},
        {"an empty origin", "POST", "/v1/messages", {{"Origin", ""}}, 403},
        {"a Host naming another machine", "GET", "/v1/models", {{"Host", "example.com:8120"}}, 403},
        {"PUT", "PUT", "/v1/messages", {}, 404},
        {"OPTIONS", "OPTIONS", "/v1/messages", {}, 404},
        {"GET of the messages route", "GET", "/v1/messages", {}, 404},
        {"an unknown path", "POST", "/v1/chat/completions", {}, 404},
    };
    for (const Case& c : cases) {
        auto reply = ask(c.method, c.target, c.headers);
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->status, c.status) << c.what;
        EXPECT_EQ(reply->body, "") << c.what;
        EXPECT_EQ(reply->header("content-type"), nullptr) << c.what;
    }
    // Checked before the valid post below, which is the first request that may reach the proxy.
    EXPECT_TRUE(proxy.requests().empty());

    // The query takes no part in matching and doesn't go on.
    auto reply = post(R"({"model":"qwen"})", {}, "/v1/messages?beta=true");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, "/v1/messages");
    // The name localhost passes the Host guard, and so does its port, although the gateway listens
    // on whatever free port the fixture picked.
    auto localhost = ask("GET", "/v1/models", {{"Host", "localhost:8120"}});
    ASSERT_TRUE(localhost);
    EXPECT_EQ(localhost->status, 200);
}

TEST_F(ClaudeGateway, ListsTheSlotsModels) {
    start();
    auto none = ask("GET", "/v1/models");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 200);
    // Compared as text, so the order of the members and the null ids of an empty list are fixed as
    // well.
    EXPECT_EQ(none->body, R"({"first_id":null,"last_id":null,"data":[],"has_more":false})");
    ASSERT_NE(none->header("content-type"), nullptr);
    EXPECT_EQ(*none->header("content-type"), "application/json");

    // Catalogue order: the larger window first.
    models.send({served("small", 4096), served("large", 65536)});
    auto two = ask("GET", "/v1/models?limit=20");
    ASSERT_TRUE(two);
    const auto list = boost::json::parse(two->body).as_object();
    // Slots go by place in the sorted list, not by the order sent: large, with 65536, comes first
    // and becomes claude-sonnet-5, and small, with 4096, becomes claude-opus-5. The ids named here
    // are those of the first and last entries of data.
    EXPECT_EQ(list.at("first_id"), "claude-sonnet-5");
    EXPECT_EQ(list.at("last_id"), "claude-opus-5");
    const auto& data = list.at("data").as_array();
    ASSERT_EQ(data.size(), 2u);
    std::vector<std::string> members;
    // Boost.JSON keeps an object's members in the order they were parsed, so this checks their
    // order and not only their names.
    for (const auto& kv : data[0].as_object()) members.emplace_back(kv.key());
    EXPECT_EQ(members, (std::vector<std::string>{"type", "id", "display_name", "created_at", "max_tokens",
                                                 "max_input_tokens", "supports_1m", "anthropic_family_tier",
                                                 "is_family_default"}));
    EXPECT_EQ(data[0].at("max_tokens"), 65536);
    EXPECT_EQ(data[1].at("max_input_tokens"), 4096);

    std::vector<connect::ServingModel> six;
    // Six models for five slots: the list ends at five, and the one left over causes no error.
    for (int i = 0; i < 6; ++i) six.push_back(served("m" + std::to_string(i)));
    models.send(six);
    auto five = ask("GET", "/v1/models");
    ASSERT_TRUE(five);
    EXPECT_EQ(boost::json::parse(five->body).at("data").as_array().size(), 5u);

    // With one model only the first slot is filled, so claude-opus-5 is not found although it was
    // listed a moment ago. Each request goes by the models sent last, without a restart of the
    // gateway.
    models.send({served("qwen")});
    auto opus = ask("GET", "/v1/models/claude-opus-5");
    ASSERT_TRUE(opus);
    EXPECT_EQ(opus->status, 404);
    EXPECT_EQ(boost::json::parse(opus->body).at("type"), "error");
    EXPECT_EQ(error_message(opus->body), "Tarnwick Strell lists no model named claude-opus-5");
    auto sonnet = ask("GET", "/v1/models/claude-sonnet-5");
    ASSERT_TRUE(sonnet);
    EXPECT_EQ(sonnet->status, 200);
    EXPECT_EQ(boost::json::parse(sonnet->body).at("id"), "claude-sonnet-5");
}

TEST_F(ClaudeGateway, ForwardsWithTheServingName) {
    proxy.on("POST", "/v1/messages*", StandInReply::json(R"({"type":"message"})"));
    start();
    struct Case {
        const char* what;
        std::vector<connect::ServingModel> serving;
        std::string body;
        std::string sent;  // empty: nothing reaches the serving proxy
        int status;
        std::string message;
    };
    const std::vector<connect::ServingModel> one = {served("qwen")};
    // Only the model member changes on the way. With qwen alone serving, claude-opus-5 becomes
    // qwen, even though the model list would not show that slot. A name that is already a serving
    // model's stays, so llama goes through although qwen stands first. A missing model is added at
    // the end, and a number in its place is replaced where it stands. Bodies are compared as text,
    // so the other members must keep their order too.
    const Case cases[] = {
        {"a slot's name", one, R"({"model":"claude-opus-5","max_tokens":5})", R"({"model":"qwen","max_tokens":5})",
         200, ""},
        {"the serving model's own name", {served("qwen"), served("llama")}, R"({"max_tokens":5,"model":"llama"})",
         R"({"max_tokens":5,"model":"llama"})", 200, ""},
        {"no model", one, R"({"max_tokens":5,"messages":[]})", R"({"max_tokens":5,"messages":[],"model":"qwen"})",
         200, ""},
        {"a model that isn't a string", one, R"({"model":7})", R"({"model":"qwen"})", 200, ""},
        {"a JSON array", one, "[1,2]", "", 400, "Bad Request"},
        {"an empty body", one, "", "", 400, "Bad Request"},
        {"not JSON", one, "{model", "", 400, "Bad Request"},
        {"no serving model", {}, R"({"model":"claude-sonnet-5"})", "", 400, std::string(kNothingServes)},
    };
    for (const Case& c : cases) {
        models.send(c.serving);
        // One proxy serves the whole table, so a case is judged by how many requests it adds: one
        // when forwarded, none when refused.
        const std::size_t before = proxy.requests().size();
        auto reply = post(c.body);
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->status, c.status) << c.what << ": " << reply->body;
        const auto got = proxy.requests();
        if (c.sent.empty()) {
            EXPECT_EQ(got.size(), before) << c.what;
            EXPECT_EQ(boost::json::parse(reply->body).at("type"), "error") << c.what;
            EXPECT_EQ(error_message(reply->body), c.message) << c.what;
        } else {
            ASSERT_EQ(got.size(), before + 1) << c.what;
            EXPECT_EQ(got.back().body, c.sent) << c.what;
            EXPECT_EQ(reply->body, R"({"type":"message"})") << c.what;
        }
    }
}

// A client that retries as Claude Code does: a timed-out, conflicting,
// rate-limited, overloaded or failing answer is asked again (with a growing
// pause, ten times), unless the answer says not to with x-should-retry.
struct RetryingClient {
    // Counts on across calls. At 11 send makes no further request, so a test that uses the client
    // again sets it back to 0.
    int attempts = 0;
    std::optional<HttpReply> send(const std::function<std::optional<HttpReply>()>& once) {
        std::optional<HttpReply> reply;
        // Eleven attempts are the first request and ten retries. The pause doubles from 10ms but
        // the sleep is held to 100ms, giving 10, 20, 40, 80 and then 100 each time.
        for (auto pause = 10ms; attempts < 11; pause *= 2) {
            ++attempts;
            reply = once();
            // No reply at all uses up an attempt and is asked again without a sleep; continue
            // still doubles the pause for the next one.
            if (!reply) continue;
            const std::string* should = reply->header("x-should-retry");
            if (should && *should == "false") return reply;
            const int s = reply->status;
            // Without the header a 400 is returned at once, while 408, 409, 429 and 500 upward are
            // asked again. The value "true" turns even a 400 into a retry.
            if (!(should && *should == "true") && s != 408 && s != 409 && s != 429 && s < 500) return reply;
            std::this_thread::sleep_for(std::min(pause, 100ms));
        }
        return reply;
    }
};

// With nothing serving, a Claude app learns it from its first answer.
TEST_F(ClaudeGateway, NothingServingIsAnAnswerClaudeCodeShowsAtOnce) {
    start();
    RetryingClient client;
    const auto began = std::chrono::steady_clock::now();
    auto reply = client.send([&] { return post(R"({"model":"claude-sonnet-5","max_tokens":5,"messages":[]})"); });
    ASSERT_TRUE(reply);
    // A single attempt shows that the client takes the answer as final. A 503 without the header
    // would be asked for eleven times before its user saw the message.
    EXPECT_EQ(client.attempts, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - began, strell_test_support::patience(5s));
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(boost::json::parse(reply->body).at("error").at("type"), "invalid_request_error");
    EXPECT_EQ(error_message(reply->body), kNothingServes);
    EXPECT_TRUE(proxy.requests().empty());
    // Once a model serves, the same client gets through.
    models.send({served("qwen")});
    proxy.on("POST", "/v1/messages", StandInReply::json(R"({"type":"message"})"));
    client.attempts = 0;
    reply = client.send([&] { return post(R"({"model":"claude-sonnet-5"})"); });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(client.attempts, 1);
}

TEST_F(ClaudeGateway, PassesOnlyTheAnthropicHeadersAndTheUserAgent) {
    models.send({served("qwen")});
    proxy.on("POST", "/v1/messages/count_tokens", StandInReply::json(R"({"input_tokens":3})"));
    start();
    auto reply = post(R"({"model":"qwen"})",
                      {{"User-Agent", "claude-cli/2.0"}, {"x-api-key", "secret"}, {"Authorization", "Bearer secret"},
                       {"anthropic-beta", "tools-1"}, {"anthropic-version", "2023-06-01"},
                       {"anthropic-beta", "second"}},
                      "/v1/messages/count_tokens");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"input_tokens":3})");
    const std::vector<StandInRequest> got = proxy.requests();
    ASSERT_EQ(got.size(), 1u);
    std::vector<std::string> names;
    for (const auto& [name, value] : got[0].headers) names.push_back(name);
    // Gives a header's place in the order it arrived, or -1 when it is missing. Letter case is
    // ignored, as it carries no meaning in HTTP header names.
    const auto at = [&](std::string_view name) {
        auto it = std::find_if(names.begin(), names.end(), [&](const std::string& n) {
            return std::equal(n.begin(), n.end(), name.begin(), name.end(),
                              [](char a, char b) { return std::tolower(a) == std::tolower(b); });
        });
        return it == names.end() ? -1 : static_cast<int>(it - names.begin());
    };
    EXPECT_EQ(at("x-api-key"), -1);
    EXPECT_EQ(at("authorization"), -1);
    // Presence comes first, because a missing header's -1 would pass the next comparison as the
    // smaller side. The two comparisons then also prove that the other headers are there, since -1
    // on their larger side would fail.
    ASSERT_GE(at("anthropic-version"), 0);
    // The order is the gateway's own: the client sent User-Agent first and anthropic-beta ahead of
    // anthropic-version.
    EXPECT_LT(at("anthropic-version"), at("anthropic-beta"));
    EXPECT_LT(at("anthropic-beta"), at("user-agent"));
    const StandInRequest& sent = got[0];
    // The client sent this header twice, and the value found is that of the first.
    EXPECT_EQ(*sent.header("anthropic-beta"), "tools-1");
    EXPECT_EQ(*sent.header("user-agent"), "claude-cli/2.0");
    EXPECT_EQ(*sent.header("content-type"), "application/json");
}

TEST_F(ClaudeGateway, TheServingProxysAnswersAndSilence) {
    models.send({served("qwen")});
    // Neither the body nor the content type is what an Anthropic error would have, so any
    // rewriting on the way back would show. Retry-After is the one part set here that must not get
    // through.
    proxy.on("POST", "/v1/messages", StandInReply::status(429)
                                         .header("Content-Type", "application/problem+json")
                                         .header("Retry-After", "3")
                                         .body(R"({"slow":"down"})"));
    // Must be set before start. One MiB is 1048576 bytes, so the 2000000 declared further down is
    // over the limit.
    ScopedEnv limit{"TARNWICK_MAX_REQUEST_MIB", "1"};
    start();
    auto busy = post(R"({"model":"qwen"})");
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 429);
    EXPECT_EQ(busy->body, R"({"slow":"down"})");
    ASSERT_NE(busy->header("content-type"), nullptr);
    EXPECT_EQ(*busy->header("content-type"), "application/problem+json");
    EXPECT_EQ(busy->header("retry-after"), nullptr);

    // Refused by its declared length, before a byte of it is read.
    GatewayClient client(port);
    // Written raw because only the headers are sent. The promised body never follows, so a gateway
    // that waited for it would give no answer.
    client.send_raw("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Content-Length: 2000000\r\n\r\n");
    auto too_big = client.read_reply();
    ASSERT_TRUE(too_big);
    EXPECT_EQ(too_big->status, 413);
    EXPECT_EQ(error_message(too_big->body), sv::body_error_text(sv::BodyReadError::TooLarge));
    // This is still the one request answered with 429 above; the refused one added none.
    EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(ClaudeGateway, AServingProxyThatIsDownIsA502) {
    models.send({served("qwen")});
    // Nothing is expected to listen on a port just found free, so the gateway's own connection to
    // the proxy fails.
    start({}, strell_test_support::free_tcp_port());
    auto reply = post(R"({"model":"qwen"})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 502);
    // The client gets a general message, while the failure itself is noted in the gateway's log as
    // a warning.
    EXPECT_EQ(reply->body, R"({"type":"error","error":{"type":"api_error","message":"the model did not answer"}})");
    const auto warned = logs.find(Level::Warn, "Claude gateway: the serving proxy didn't answer");
    ASSERT_TRUE(warned) << logs.text();
    EXPECT_EQ(warned->target, "strell_core::serve::anthropic::gateway");
}

TEST_F(ClaudeGateway, RelaysAStreamAsItComes) {
    models.send({served("qwen")});
    // Holds back the last event until the test opens it, so what the client can have seen is
    // settled by order and not by timing.
    Gate last;
    StandInReply stream = StandInReply::sse();
    for (int i = 0; i < 49; ++i) {
        stream.event(R"({"n":)" + std::to_string(i) + "}");
        // Pauses after events 0, 10, 20, 30 and 40 spread the stream over time instead of letting
        // it leave in one burst.
        if (i % 10 == 0) stream.delay(5ms);
    }
    stream.wait(last).event(R"({"n":49})");
    proxy.on("POST", "/v1/messages", stream);
    start();

    GatewayClient client(port);
    client.send("POST", "/v1/messages", {{"Content-Type", "application/json"}}, R"({"model":"qwen","stream":true})");
    // The first events arrive while the serving proxy still holds the last.
    ASSERT_TRUE(client.received(R"({"n":0})")) << client.unread();
    EXPECT_EQ(client.unread().find(R"({"n":49})"), std::string::npos);
    last.open();
    // Looking at the unread bytes did not use them up, so the reply read here still starts with
    // event 0, and the loop can look for all fifty.
    auto whole = client.read_reply();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    ASSERT_NE(whole->header("content-type"), nullptr);
    EXPECT_EQ(*whole->header("content-type"), "text/event-stream");
    for (int i = 0; i < 50; ++i)
        EXPECT_NE(whole->body.find("data: {\"n\":" + std::to_string(i) + "}\n\n"), std::string::npos) << i;
}

// Whether the reply has begun or the serving proxy is still thinking: the
// forwarded request is called off, and a request the app called off (its
// user stopped it) is no failure of the serving proxy's to warn about.
TEST_F(ClaudeGateway, AClientThatLeavesCancelsTheForwardedRequest) {
    models.send({served("qwen")});
    // The serving proxy would go on for ten seconds, or think for one and a half.
    StandInReply drip = StandInReply::sse();
    for (int i = 0; i < 200; ++i) drip.event(R"({"n":)" + std::to_string(i) + "}").delay(50ms);
    // One route plays both parts: a body with the word thinking gets silence and then a plain
    // reply, any other gets the slow stream. The second client puts the word in its metadata, so
    // its request is otherwise an ordinary one.
    proxy.on("POST", "/v1/messages", [drip](const StandInRequest& r) {
        if (r.body.find("thinking") == std::string::npos) return drip;
        return StandInReply::nothing().delay(1500ms).raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    });
    start();
    {
        GatewayClient client(port);
        client.send("POST", "/v1/messages", {{"Content-Type", "application/json"}}, R"({"model":"qwen"})");
        // The reply must have begun before the client goes. The end of the block destroys the
        // client and closes its connection, which is how it leaves.
        ASSERT_TRUE(client.received(R"({"n":0})")) << client.unread();
    }
    // The stream would last ten seconds, so a close within three comes from the cancel and not
    // from the stream's own end.
    EXPECT_TRUE(proxy.wait_for_closed(1, 3s));
    {
        GatewayClient client(port);
        client.send("POST", "/v1/messages", {{"Content-Type", "application/json"}},
                    R"({"model":"qwen","metadata":{"user_id":"thinking"}})");
        // Without this wait the client could be gone before anything was forwarded, and there
        // would be nothing to call off.
        ASSERT_TRUE(eventually([&] { return proxy.requests().size() == 2; }, 3s));
    }
    EXPECT_TRUE(proxy.wait_for_closed(2, 3s));
    // Given the time a warning would take to come.
    EXPECT_FALSE(eventually([&] { return logs.find(Level::Warn, "Claude gateway: the serving proxy didn't answer").has_value(); },
                            500ms))
        << logs.text();
}

// A body whose client closed its sending half before all of it came is
// answered, so the app knows why, and goes nowhere.
TEST_F(ClaudeGateway, ABodyCutShortIsAnsweredAndNotForwarded) {
    models.send({served("qwen")});
    start();
    // Both bodies stop after the nine bytes of {"model":, once short of a Content-Length of 40 and
    // once inside a chunk whose size, 30 in hexadecimal, means 48 bytes. The two framings need
    // separate checks because each one marks the end of a body in its own way.
    for (const std::string framing : {"Content-Length: 40\r\n\r\n{\"model\":",
                                      "Transfer-Encoding: chunked\r\n\r\n30\r\n{\"model\":"}) {
        GatewayClient client(port);
        client.send_raw("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\n" + framing);
        // Closes only the sending direction, so the gateway sees the end of input while the client
        // can still read the answer.
        client.finish_sending();
        auto reply = client.read_reply();
        ASSERT_TRUE(reply) << framing;
        EXPECT_EQ(reply->status, 400) << framing;
        EXPECT_EQ(reply->body, R"({"type":"error","error":{"type":"invalid_request_error","message":"the request )"
                               R"(ended before all of its body came"}})")
            << framing;
        // With part of the body missing there is no place where a next request could begin, so the
        // connection can't be kept.
        EXPECT_TRUE(client.closed_by_server()) << framing;
    }
    EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(ClaudeGateway, NotesTheClaudeAppForMessagesOnly) {
    const fs::path& folder = used_folder();
    proxy.on("POST", "/v1/messages*", StandInReply::json("{}"));
    start();
    struct Case {
        const char* what;
        std::vector<connect::ServingModel> serving;
        const char* path;
        const char* body;
        bool noted;
    };
    // What counts is the route, not the outcome. A message refused with 400, for its body or
    // because nothing serves, still shows that the app was used, while a token count that succeeds
    // does not.
    const Case cases[] = {
        {"a forwarded message", {served("qwen")}, "/v1/messages", R"({"model":"qwen"})", true},
        {"a 400", {served("qwen")}, "/v1/messages", "[]", true},
        {"nothing serving", {}, "/v1/messages", "{}", true},
        {"a token count", {served("qwen")}, "/v1/messages/count_tokens", "{}", false},
    };
    for (const Case& c : cases) {
        // The folder is shared by the whole process, so a note from the case before or from
        // another test would otherwise pass for this one's.
        ASSERT_TRUE(connect::forget_app_use(folder, "claude")) << c.what;
        models.send(c.serving);
        ASSERT_TRUE(post(c.body, {}, c.path)) << c.what;
        if (c.noted) {
            EXPECT_TRUE(eventually([&] { return connect::app_was_used(folder, "claude"); })) << c.what;
            // The note is seen once written, but is under way until its job
            // ends; a request meanwhile starts none. The next case's forget
            // and request wait for it.
            ASSERT_TRUE(eventually([&] { return rt.blocking().idle_count() == rt.blocking().thread_count(); }))
                << c.what;
        } else {
            // An absence can't be waited for, so a note that shouldn't come is given 200ms in
            // which to show up.
            std::this_thread::sleep_for(200ms);
            EXPECT_FALSE(connect::app_was_used(folder, "claude")) << c.what;
        }
    }
}

}  // namespace claude_gateway_test
