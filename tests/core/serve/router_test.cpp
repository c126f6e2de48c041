// The router's guard and route table, called as a connection calls it.

#include "core/serve/router.hpp"

#include <gtest/gtest.h>

#include "core/connect/used.hpp"
#include "core/log/capture.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/core/serve/body_stream.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace sv = strell_core::serve;
using sv::HeaderList;
using strell_core::log::Capture;
using strell_core::log::Level;
using Headers = std::vector<sv::Header>;

const sv::PeerAddress kLocal = sv::PeerAddress::ipv4(0x7F000001, 50000);
const sv::PeerAddress kLan = sv::PeerAddress::ipv4(0xC0A80105, 50000);  // 192.168.1.5

sv::PeerAddress mapped_loopback() {
    sv::PeerAddress p;
    p.v6 = true;
    p.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    return p;
}

// Takes one exact token, so a longer or shorter one fails and a test can tell whether the router
// changed the header's value before asking.
class Keys final : public sv::CredentialVerifier {
public:
    bool verify(std::string_view token) const override { return token == "good-token"; }
};

// Records what the router handed over and answers 200.
class Handler final : public sv::InferenceHandler {
public:
    // Copies what the tests look at, because the request and its context are gone once the handler
    // has returned.
    struct Seen {
        std::string path;
        bool from_peer = false;
        bool with_usage = false;
        // Whether a record came along. The record itself goes away with the context and can't be
        // looked at later.
        bool outcome = false;
        bool anthropic = false;
        std::optional<std::string> own_credential, origin;
        std::optional<sv::SpeechServing> speech;
        // Empty when there was no outcome record.
        std::string surface;
    };
    // Owns the context, so an outcome record that came with it is let go when this coroutine is
    // done, without a result having been noted.
    boost::asio::awaitable<sv::Reply> handle_inference(sv::Request request, sv::RequestContext c) override {
        note(request, c);
        co_return sv::Reply{200, {}, "inference", nullptr};
    }
    boost::asio::awaitable<sv::Reply> handle_transcription(sv::Request request, sv::RequestContext c) override {
        note(request, c);
        co_return sv::Reply{200, {}, "transcription", nullptr};
    }
    // In the order of the calls, which the tests index into. A refused request leaves no entry.
    std::vector<Seen> seen;

private:
    void note(const sv::Request& r, const sv::RequestContext& c) {
        // The values go by position and must keep the order of the fields in Seen; swapped flags
        // would still compile.
        seen.push_back({std::string(r.path()), c.from_peer, c.with_usage, c.outcome != nullptr, c.anthropic_shape,
                        c.own_credential, c.origin, c.speech,
                        c.outcome ? std::string(c.outcome->surface()) : std::string()});
    }
};

// Made anew for each test, so settings sent in one test don't reach the next.
struct Router : ::testing::Test {
    strell_core::runtime::Runtime rt;
    std::shared_ptr<sv::GatewayContext> gateway = std::make_shared<sv::GatewayContext>();
    // Shared with the gateway, so a test can read `seen` after its calls.
    std::shared_ptr<Handler> handler = std::make_shared<Handler>();

    Router() {
        // The served model is "qwen" and the one offered to peers is "offered", so a reply shows
        // which list it was built from. Peer serving is left off; a test that needs it has to turn
        // it on.
        gateway->inference = handler;
        gateway->allowed_origins.send({"https://app.example", "https://workspace.tarnwick.com"});
        gateway->credentials.send({std::make_shared<Keys>(), std::string("own-credential")});
        gateway->served_models.send({{"qwen", "Qwen", 4096}});
        gateway->peer_offer.send(sv::PeerOffer{{"offered"}});
        gateway->device_id.send(std::string("dev-9"));
    }

    // Sends one request and waits for the reply. The Host header and the credential are left out
    // unless given, so each test shows the headers it depends on.
    sv::Reply call(std::string method, std::string target, Headers headers = {}, sv::PeerAddress peer = kLocal,
                   std::string body = {}) {
        sv::Request r;
        r.method = std::move(method);
        r.target = std::move(target);
        for (auto& h : headers) r.headers.add(h.name, h.value);
        r.body = std::make_unique<serve_test::PiecesBody>(std::deque<std::string>{body}, sv::BodyStep::End, body.empty());
        // Runs the coroutine to its end, so the handler's notes are complete when the reply is
        // returned.
        return rt.block_on(sv::route_request(std::move(r), peer, *gateway));
    }
};

TEST_F(Router, BrowserOriginAndHostComeFirst) {
    Capture logs{"strell_core::serve"};
    // OPTIONS would otherwise be answered with 204, so the 403 shows that the origin is checked
    // before that answer.
    const sv::Reply options = call("OPTIONS", "/v1/models", {{"Origin", "https://evil.example"}});
    EXPECT_EQ(options.status, 403);
    EXPECT_EQ(options.body, R"({"error":{"message":"this page isn't allowed to use Tarnwick Strell","type":"invalid_request_error"}})");
    EXPECT_TRUE(logs.contains(Level::Debug, "refused a browser request from outside", {{"path", "/v1/models"}}));

    // The path decides the shape of the error: /v1/messages gets the Anthropic form, the other
    // paths the OpenAI one.
    const sv::Reply anthropic = call("POST", "/v1/messages", {{"Host", "evil.example:8100"}});
    EXPECT_EQ(anthropic.status, 403);
    EXPECT_EQ(anthropic.body,
              R"({"type":"error","error":{"type":"permission_error","message":"no allowed destination for this request"}})");
    // From a peer the Host is not looked at (the credential decides).
    gateway->peer_serving.send(true);
    EXPECT_EQ(call("GET", "/healthz", {{"Host", "evil.example:8100"}}, kLan).status, 200);
    // None of the refusals above may reach the handler.
    EXPECT_TRUE(handler->seen.empty());
}

TEST_F(Router, AnotherDeviceNeedsAValidCredentialWhilePeerServingIsOn) {
    const std::string refusal =
        R"({"error":{"message":"this computer takes another device's requests only with a valid device credential","type":"invalid_request_error"}})";
    // Fits the one token that Keys accepts.
    const Headers good{{"x-vexel-device-credential", "good-token"}};
    // Peer serving off: even a valid credential is refused.
    EXPECT_EQ(call("GET", "/v1/models", good, kLan).status, 401);
    gateway->peer_serving.send(true);
    const sv::Reply none = call("GET", "/v1/models", {}, kLan);
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.body, refusal);
    EXPECT_EQ(call("GET", "/v1/models", {{"x-vexel-device-credential", "bad"}}, kLan).status, 401);
    // A control byte after the right token must make it fail, not be trimmed away.
    EXPECT_EQ(call("GET", "/v1/models", {{"x-vexel-device-credential", "good-token\x01"}}, kLan).status, 401);
    EXPECT_EQ(call("POST", "/v1/messages", {}, kLan).body,
              R"({"type":"error","error":{"type":"authentication_error","message":"Unauthorized"}})");
    // OPTIONS and /healthz answer another device without a credential.
    EXPECT_EQ(call("OPTIONS", "/anything", {}, kLan).status, 204);
    // Just the status: the device id and version that a local caller gets are left out.
    const sv::Reply alive = call("GET", "/healthz", {}, kLan);
    EXPECT_EQ(alive.body, R"({"status":"ok"})");
    EXPECT_EQ(call("GET", "/healthz", {}, mapped_loopback()).body, R"({"status":"ok"})");  // not this computer
    EXPECT_EQ(call("GET", "/v1/models", {}, mapped_loopback()).status, 401);

    // Lists what is offered to peers; the locally served qwen must not appear.
    const sv::Reply models = call("GET", "/v1/models", good, kLan);
    EXPECT_EQ(models.status, 200);
    EXPECT_EQ(models.body,
              R"({"object":"list","data":[{"id":"offered","object":"model","created":0,"owned_by":"tarnwick","name":"offered"}]})");
}

TEST_F(Router, RouteTableAndTheModelSources) {
    gateway->speech.send(sv::SpeechServing{"whisper", 8003});
    // The query is cut off before the route is matched, and the speech model joins the list of
    // served models.
    EXPECT_EQ(call("GET", "/v1/models?limit=5").body.find("\"id\":\"whisper\"") != std::string::npos, true);
    EXPECT_EQ(call("GET", "/v1/models/qwen").body,
              R"({"id":"qwen","object":"model","created":0,"owned_by":"tarnwick","name":"Qwen"})");
    // Everything after /v1/models/ is the model name, slashes included.
    EXPECT_EQ(call("GET", "/v1/models/a/b").body,
              R"({"error":{"message":"Tarnwick Strell lists no model named a/b","type":"invalid_request_error"}})");
    // The trailing slash asks for a model with an empty name, not for the list. The
    // anthropic-version header picks the Anthropic shape here, since the path alone doesn't.
    EXPECT_EQ(call("GET", "/v1/models/", {{"anthropic-version", "2023-06-01"}}).body,
              R"({"type":"error","error":{"type":"not_found_error","message":"Tarnwick Strell lists no model named "}})");
    // In this shape the speech model is left out, so qwen is both first and last. Its 4096 fills
    // both token limits.
    EXPECT_EQ(call("GET", "/v1/models", {{"anthropic-version", "2023-06-01"}}).body,
              R"({"first_id":"qwen","last_id":"qwen","data":[{"type":"model","id":"qwen","display_name":"Qwen","created_at":"2026-01-01T00:00:00Z","max_tokens":4096,"max_input_tokens":4096}],"has_more":false})");
    EXPECT_EQ(call("GET", "/healthz").body,
              R"({"status":"ok","device_id":"dev-9","version":")" STRELL_VERSION R"(","in_use":null})");

    // /health: speech serving counts here, never for a peer.
    gateway->served_models.send({});
    // No chat model is left, so the 200 rests on speech serving alone.
    EXPECT_EQ(call("GET", "/health").status, 200);
    gateway->peer_serving.send(true);
    gateway->peer_offer.send({});
    // The same gateway seen from a peer: the offer is empty, and speech doesn't make up for it.
    EXPECT_EQ(call("GET", "/health", {{"x-vexel-device-credential", "good-token"}}, kLan).status, 503);

    const sv::Reply foo = call("POST", "/v1/foo");
    EXPECT_EQ(foo.status, 404);
    EXPECT_EQ(foo.body, R"({"error":{"message":"Tarnwick Strell doesn't serve POST /v1/foo","type":"invalid_request_error"}})");
    // A known path with the wrong method is a 404, not a 405.
    EXPECT_EQ(call("PUT", "/v1/messages").body,
              R"({"type":"error","error":{"type":"not_found_error","message":"Not Found"}})");
    // Paths are matched with letter case.
    EXPECT_EQ(call("GET", "/V1/models").status, 404);
    EXPECT_EQ(call("GET", "/v1/chat/completions").status, 404);
    EXPECT_TRUE(handler->seen.empty());
}

TEST_F(Router, HandOverToTheInferenceHandler) {
    // Holds strings and not views, because the header text goes away with the request.
    std::vector<std::optional<std::string>> agents;
    gateway->note_app_used = [&](std::optional<std::string_view> ua) {
        agents.push_back(ua ? std::optional<std::string>(std::string(*ua)) : std::nullopt);
    };
    gateway->speech.send(sv::SpeechServing{"whisper", 8003});
    // Without consent no outcome records are made, and the checks on `outcome` below would fail.
    gateway->analytics->set_consent(true, 1);
    // The order matters to the index checks below: 0 to 3 produce a reply from a model, 4 and 5
    // count tokens, 6 is a transcription.
    for (std::string_view path : {"/v1/chat/completions", "/v1/completions", "/v1/messages", "/v1/responses",
                                  "/v1/messages/count_tokens", "/v1/responses/input_tokens", "/v1/audio/transcriptions"})
        EXPECT_EQ(call("POST", std::string(path), {{"User-Agent", "claude-cli/2.0"}}).status, 200) << path;
    ASSERT_EQ(handler->seen.size(), 7u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(handler->seen[i].with_usage) << handler->seen[i].path;
        EXPECT_TRUE(handler->seen[i].outcome) << handler->seen[i].path;
    }
    for (std::size_t i = 4; i < 7; ++i) {
        EXPECT_FALSE(handler->seen[i].with_usage) << handler->seen[i].path;
        EXPECT_FALSE(handler->seen[i].outcome) << handler->seen[i].path;
    }
    // 2 and 4 are the two paths under /v1/messages; 3 is /v1/responses.
    EXPECT_TRUE(handler->seen[2].anthropic);
    EXPECT_TRUE(handler->seen[4].anthropic);
    EXPECT_FALSE(handler->seen[3].anthropic);
    EXPECT_EQ(handler->seen[0].own_credential, "own-credential");
    EXPECT_EQ(handler->seen[0].speech, (sv::SpeechServing{"whisper", 8003}));
    // The token-count paths are not noted as a tool's use.
    EXPECT_EQ(agents.size(), 5u);
    EXPECT_EQ(agents.front(), "claude-cli/2.0");
    // Nothing was started without an outcome record reaching its end: the
    // records closed as cancelled when the fake handler let them go.
    EXPECT_EQ(gateway->analytics->size(), 4u);
}

TEST_F(Router, AProcessWithoutAConnectFolderNotesNoAppUse) {
    // The agent's own hook, in a process that never registered the folder.
    ASSERT_EQ(strell_core::connect::used_record_folder(), nullptr);
    // Home and data folder both point into this directory, so a stray write to either would be
    // found by the is_empty check below.
    strell_test_support::TempDir home{"router-home"};
    strell_test_support::ScopedEnv home_env{"HOME", home.path().string()};
    strell_test_support::ScopedEnv data_env{"XDG_DATA_HOME", (home / "data").string()};
    strell_core::runtime::BlockingPool pool;
    gateway->note_app_used = [&pool](std::optional<std::string_view> user_agent) {
        strell_core::connect::note_app_used(user_agent, pool);
    };
    Capture logs{"strell_core::connect", "strell_core::requests"};
    // A known tool, a blank header and no header at all; each must pass through the hook and still
    // be served.
    for (const Headers& headers : {Headers{{"User-Agent", "opencode/0.5"}}, Headers{{"User-Agent", "   "}}, Headers{}})
        EXPECT_EQ(call("POST", "/v1/chat/completions", headers).status, 200);
    EXPECT_EQ(handler->seen.size(), 3u);
    EXPECT_EQ(pool.thread_count(), 0u) << "a note was started";
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
    EXPECT_TRUE(logs.events().empty()) << logs.text();
}

TEST_F(Router, OutcomeRecordsOnlyForLocalRequestsWhileAnalyticsIsOn) {
    gateway->peer_serving.send(true);
    // Origins pass only byte for byte; the surface then ignores letter case.
    gateway->allowed_origins.send({"HTTPS://WORKSPACE.TARNWICK.COM"});
    // Used for local calls and for those from kLan; the origin has to pass for both.
    const Headers good{{"x-vexel-device-credential", "good-token"}, {"Origin", "HTTPS://WORKSPACE.TARNWICK.COM"}};
    EXPECT_EQ(call("POST", "/v1/messages", good).status, 200);  // analytics off
    gateway->analytics->set_consent(true, 1);
    // Analytics is on by now, yet a request from another device gets no record.
    EXPECT_EQ(call("POST", "/v1/messages", good, kLan).status, 200);
    EXPECT_EQ(call("POST", "/v1/messages", good).status, 200);
    // Differs from the allowed origin in letter case and by the slash at the end, so it is refused
    // and adds nothing to `seen`.
    EXPECT_EQ(call("POST", "/v1/messages", {{"Origin", "https://workspace.tarnwick.com/"}}).status, 403);
    // A localhost origin passes without being in the allowed list.
    EXPECT_EQ(call("POST", "/v1/messages", {{"Origin", "http://localhost:1"}}).status, 200);
    // Five calls, one refused: indexes 0 to 2 are the first three and 3 is the localhost one.
    ASSERT_EQ(handler->seen.size(), 4u);
    EXPECT_FALSE(handler->seen[0].outcome);
    EXPECT_FALSE(handler->seen[1].outcome);
    EXPECT_TRUE(handler->seen[1].from_peer);
    EXPECT_FALSE(handler->seen[1].speech.has_value());
    // The upper-case origin still counts as the workspace.
    EXPECT_EQ(handler->seen[2].surface, "workspace");
    EXPECT_EQ(handler->seen[3].surface, "other");
    EXPECT_EQ(handler->seen[3].origin, "http://localhost:1");

    // A transcription from another device gets the peer gate, never the route.
    const sv::Reply gate = call("POST", "/v1/audio/transcriptions", good, kLan);
    // The credential is valid, so this is not a 401: the gate's header gives the reason, a model
    // that isn't offered.
    EXPECT_EQ(gate.status, 503);
    EXPECT_EQ(*gate.headers.first("x-vexel-peer-gate"), "model-not-offered");
    // Still four, so the transcription handler was not called.
    EXPECT_EQ(handler->seen.size(), 4u);
}

}  // namespace
