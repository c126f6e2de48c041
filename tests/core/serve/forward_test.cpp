// Forwarding against scriptable upstreams on loopback: the route executor's
// fail-over, passes, refusals and resends, and the relayed replies through
// the real gateway (headers, streaming as it comes, keep-alive pings, the
// stall watch, compaction, usage records, a client that goes away).

#include "core/serve/forward/route.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "core/http/local_client.hpp"
#include "core/log/capture.hpp"
#include "core/routing/providers.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serve/forward/relay.hpp"
#include "core/serve/forward/inference.hpp"
#include "core/serve/forward/translations.hpp"
#include "core/serve/openai_chat.hpp"
#include "core/serve/server.hpp"
#include "core/serve/drain.hpp"
#include "core/serve/stall.hpp"
#include "tests/core/routing/fixture.hpp"
#include "tests/core/serve/gateway_fixture.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/gateway_client.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

// The gateway fixture's names (asio, sv, routing, runtime, the stand-ins).
using namespace serve_test;
namespace http = strell_core::http;
using strell_test_support::Gate;
using strell_test_support::StandInReply;
using strell_test_support::StandInRequest;
using strell_test_support::TempDir;

routing::PlacedDestination cloud(std::string_view id, std::string model, std::optional<std::uint8_t> position = {}) {
    routing::PlacedDestination d;
    d.target = routing::CloudTarget{std::move(model), "sk-test", routing::cloud_provider(id)};
    d.position = position;
    return d;
}

routing::PlacedDestination local(std::uint16_t port) {
    routing::PlacedDestination d;
    d.target = routing::LocalTarget{port};
    return d;
}

routing::PlacedDestination peer(std::string endpoint) {
    routing::PlacedDestination d;
    d.target = routing::PeerTarget{std::move(endpoint)};
    return d;
}

// What a client would have seen of one reply, with whole and streamed bodies gathered in the same
// field. The broke flag separates a stream that ended by an exception from one that simply ended,
// and the body keeps what arrived before the break.
struct Routed {
    std::uint16_t status = 0;
    sv::HeaderList headers;
    std::string body;
    bool broke = false;
};

// The parameters are taken by value so that they live in the coroutine's own frame. The caller's
// temporaries may be gone by the time the route resumes.
asio::awaitable<Routed> route_and_read(sv::RouteRequest request, std::vector<routing::PlacedDestination> destinations,
                                       sv::RouteContext context) {
    sv::Reply reply = co_await sv::run_route(std::move(request), std::move(destinations), std::move(context));
    Routed out;
    out.status = reply.status;
    out.headers = reply.headers;
    out.body = reply.body;
    if (reply.stream) {
        std::string piece;
        for (;;) {
            // Emptying the buffer before each read keeps an earlier piece from being added to the
            // body twice, however the stream fills it.
            piece.clear();
            bool more = false;
            try {
                more = co_await reply.stream->next(piece);
            } catch (const std::exception&) {
                out.broke = true;
            }
            // A piece is added only when the stream reports that it has more. After a break or at
            // the end, whatever the buffer holds is left out of the body.
            if (out.broke || !more) break;
            out.body += piece;
        }
    }
    co_return out;
}

// A missing header gives a visible marker instead of a null pointer, so a failed comparison prints
// something useful and the test goes on to its next check.
std::string header_of(const Routed& r, std::string_view name) {
    const std::string* v = r.headers.first(name);
    return v ? *v : std::string("<none>");
}

// ---- the route executor over HTTP ----

struct Executor : ::testing::Test {
    runtime::Runtime rt;
    HttpStandIn first, second;
    TempDir dir{"strell-forward"};
    // Learned settings are written to a file in this directory, so each test starts with nothing
    // learned and can read the file back.
    std::shared_ptr<sv::RefusedSettings> refused = std::make_shared<sv::RefusedSettings>(dir.path());
    // The first argument is how long a destination is held off, which a test with a manual clock
    // steps past by advancing 31 seconds.
    sv::Breaker breaker{30s, 3};
    // The route writes its usage records to the sending end, and tests read them from the
    // receiving end without waiting.
    std::pair<runtime::Sender<sv::UsageRecord>, runtime::Receiver<sv::UsageRecord>> usage =
        runtime::channel<sv::UsageRecord>(16);
    http::Client forwarding = *http::Client::create();
    // The route looks up a provider's base when it builds a request, not when the fixture is made.
    // A test can therefore put another value over this one for its own duration and the next route
    // uses it.
    ScopedEnv openai{"TARNWICK_OPENAI_BASE", first.base_url() + "/v1"};
    ScopedEnv mistral{"TARNWICK_MISTRAL_BASE", second.base_url() + "/v1"};
    ScopedEnv no_proxy{"HTTPS_PROXY", std::nullopt};
    sv::RouteSettings settings;
    sv::ApiTranslation translation;
    sv::ReplyTranslation reply_translation;
    // This computer's engine as the gateway last read it.
    sv::LocalEngine local_engine;
    // Only these two log targets are captured. The capture adds up over the whole test, so one
    // that routes several times must clear it before checking for a line.
    Capture logs{"strell_core::requests", "strell_core::serve"};

    // Runs one route to its end and returns only when the reply has been read completely. Settings
    // changed on the fixture before this call apply to it, because the context is built here.
    Routed route(std::vector<routing::PlacedDestination> destinations, std::string body,
                 std::string path = "/v1/chat/completions", std::optional<std::string> credential = std::nullopt,
                 std::optional<std::string> authorization = std::nullopt) {
        return rt.block_on(route_and_read(request_for(std::move(body), std::move(path), std::move(credential),
                                                      std::move(authorization)),
                                          std::move(destinations), context()));
    }
    sv::RouteRequest request_for(std::string body, std::string path = "/v1/chat/completions",
                                 std::optional<std::string> credential = std::nullopt,
                                 std::optional<std::string> authorization = std::nullopt) {
        sv::RouteRequest request;
        request.client.method = "POST";
        request.client.path = std::move(path);
        request.client.content_type = "application/json";
        request.client.authorization = std::move(authorization);
        request.client.peer_credential = std::move(credential);
        // The raw text is kept next to the parsed form, since a body that needs no change is sent
        // on in the client's own bytes.
        request.client.body = body;
        boost::system::error_code ec;
        auto parsed = boost::json::parse(body, ec);
        // Text that does not parse leaves the parsed body unset rather than failing here, so the
        // route sees the same thing it would for an unreadable client body.
        if (!ec) request.body = std::move(parsed);
        return request;
    }
    // Apart from the settings, which are copied, the context holds pointers to this fixture's
    // members. Tests may still alter the translations or the engine facts afterwards, but the
    // fixture must outlive the route that uses the context.
    sv::RouteContext context() {
        sv::RouteContext context;
        context.forwarding = &forwarding;
        context.breaker = &breaker;
        context.refused = refused.get();
        context.usage = &usage.first;
        context.settings = settings;
        context.translation = &translation;
        context.reply_translation = &reply_translation;
        context.local_engine = &local_engine;
        return context;
    }
};

constexpr std::string_view kDelta0 = R"({"choices":[{"delta":{"content":"x"}}]})";
constexpr std::string_view kChatBody = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
// The figures 3 and 1 are distinct so that a mix-up shows: in the Anthropic form they must come
// back as input_tokens 3 and output_tokens 1.
constexpr std::string_view kAnswer = R"({"choices":[{"message":{"content":"hello"}}],"usage":{"prompt_tokens":3,"completion_tokens":1}})";

TEST_F(Executor, AFailureFallsOverToTheNextDestination) {
    // A 500 says that the destination is in trouble, not the request, so the route goes on to the
    // second provider within the same pass.
    first.on("POST", "/v1/chat/completions", StandInReply::json(R"({"error":{"message":"boom","type":"server_error"}})", 500));
    second.on("POST", "/v1/chat/completions", StandInReply::json(std::string(kAnswer)));
    const Routed r = route({cloud("openai", "gpt", 0), cloud("mistral", "small", 1)}, std::string(kChatBody));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kAnswer);
    EXPECT_EQ(header_of(r, "x-tarnwick-destination"), "mistral");
    EXPECT_EQ(header_of(r, "x-tarnwick-model"), "small");
    // The second provider was placed at position 1, which the header shows as step 2.
    EXPECT_EQ(header_of(r, "x-tarnwick-step"), "2");
    // Each provider got its own model and key.
    ASSERT_EQ(second.requests().size(), 1u);
    EXPECT_EQ(boost::json::parse(second.requests()[0].body).at("model"), "small");
    EXPECT_EQ(*second.requests()[0].header("authorization"), "Bearer sk-test");
    // The failure is booked under a key made of kind, provider and model, so another model of the
    // same provider keeps its own count.
    EXPECT_EQ(breaker.entry("cloud:openai:gpt")->failures, 1u);
    EXPECT_TRUE(logs.contains(strell_core::log::Level::Debug, "failed", {{"reason", "destination_unavailable"}}));
}

TEST_F(Executor, TwoPassesThenTheLastKeptFailure) {
    int n = 0;
    // The message changes with every request, so a reply kept from this provider would show which
    // pass it came from.
    first.on("POST", "/v1/chat/completions", [&](const StandInRequest&) {
        return StandInReply::json("{\"error\":{\"message\":\"first " + std::to_string(++n) + "\",\"type\":\"x\"}}", 500);
    });
    // An HTML error page is no use to an API client. The status is kept, while the body is
    // replaced by an error in the client's own API shape.
    second.on("POST", "/v1/chat/completions", StandInReply::text("<html>down</html>", 502).header("content-type", "text/html"));
    const auto began = std::chrono::steady_clock::now();
    const Routed r = route({cloud("openai", "gpt"), cloud("mistral", "small")}, std::string(kChatBody));
    // The pause setting is left at its default here. With both providers answering at once over
    // loopback, the time measured comes from the wait between the two passes.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
    // Two requests at each provider show that a pass goes through the whole list before the next
    // begins, and that there is no third pass.
    EXPECT_EQ(first.requests().size(), 2u);
    EXPECT_EQ(second.requests().size(), 2u);
    // The last kept failure, reworded for an OpenAI client.
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, R"({"error":{"message":"the destination answered 502 Bad Gateway","type":"server_error"}})");
    EXPECT_TRUE(logs.contains(strell_core::log::Level::Info, "no destination answered", {{"reason", "destination_unavailable"}, {"status", "502"}}));
}

TEST_F(Executor, WithoutAnyReplyTheClientGets502OrThePeersTrouble) {
    // Nothing listens on this port, so a connection is refused straight away. That gives a failure
    // without any reply that could be kept for the client.
    const std::uint16_t closed = strell_test_support::free_tcp_port();
    ScopedEnv dead("TARNWICK_OPENAI_BASE", "http://127.0.0.1:" + std::to_string(closed) + "/v1");
    const Routed r = route({cloud("openai", "gpt")}, std::string(kChatBody));
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, R"({"error":{"message":"none of the destinations in this computer's route answered","type":"server_error"}})");

    const std::string endpoint = "http://127.0.0.1:" + std::to_string(closed);
    // The credential is passed so that the peer is really tried. Without it the route would skip
    // the peer and there would be no connection trouble to report.
    const Routed p = route({peer(endpoint)}, std::string(kChatBody), "/v1/chat/completions", "device-jwt");
    EXPECT_EQ(p.status, 502);
    EXPECT_NE(p.body.find("none of the destinations in this computer's route answered; the other computer at "
                          "127.0.0.1 turned the connection away"),
              std::string::npos)
        << p.body;
    EXPECT_NE(p.body.find("allows port " + std::to_string(closed)), std::string::npos);
    // The kind of trouble is remembered by endpoint, outside this one reply, and can be looked up
    // after the route has ended.
    EXPECT_EQ(sv::peer_trouble(endpoint), sv::PeerTrouble::Refused);
}

// A 422 is about the request itself, so another destination would not help. The client gets the
// provider's answer as it came and the second provider is never asked.
TEST_F(Executor, ARefusalEndsTheRouteAtOnce) {
    first.on("POST", "/v1/chat/completions", StandInReply::json(R"({"error":{"message":"bad field","type":"invalid_request_error"}})", 422));
    second.on("POST", "/v1/chat/completions", StandInReply::json(std::string(kAnswer)));
    // An earlier failure is planted so that the test can see it go. The false flag only adds to
    // the count and does not hold the destination off, so the route still tries it.
    breaker_record_failure(breaker, "cloud:openai:gpt", std::nullopt, std::nullopt, sv::FailureClass::Outage, false,
                           std::chrono::steady_clock::now());
    const Routed r = route({cloud("openai", "gpt"), cloud("mistral", "small")}, std::string(kChatBody));
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, R"({"error":{"message":"bad field","type":"invalid_request_error"}})");
    EXPECT_TRUE(second.requests().empty());
    EXPECT_FALSE(breaker.entry("cloud:openai:gpt"));  // alive: its history is cleared
}

TEST_F(Executor, ARefusedSettingIsLeftOutAndLearned) {
    // The provider refuses every request that still holds the setting, so success depends on the
    // resend leaving it out. The refusal names the setting in quotes in its message.
    first.on("POST", "/v1/chat/completions", [](const StandInRequest& req) {
        if (boost::json::parse(req.body).as_object().contains("temperature"))
            return StandInReply::json(R"({"error":{"message":"Unsupported value: 'temperature' is not supported with this model."}})", 400);
        return StandInReply::json(std::string(kAnswer));
    });
    // The client names another model, or already the route's own, whose
    // body would otherwise go out in the client's bytes.
    const struct {
        const char* route_model;
        const char* client_model;
    } cases[] = {{"o3", "m"}, {"o1", "o1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route_model);
        const std::size_t before = first.requests().size();
        const std::string body =
            std::string(R"({"model":")") + c.client_model + R"(","temperature":0.2,"top_p":1,"messages":[]})";
        // Only the refused setting goes; the other fields keep their order. For the first case,
        // model "m" with temperature 0.2 and top_p 1 is sent again as model "o3" with top_p 1.
        const std::string without = std::string(R"({"model":")") + c.route_model + R"(","top_p":1,"messages":[]})";
        const std::string key = std::string("cloud:openai:") + c.route_model;
        const Routed r = route({cloud("openai", c.route_model)}, body);
        EXPECT_EQ(r.status, 200);
        // One client request makes exactly two here: the refused one and the resend to the same
        // destination.
        ASSERT_EQ(first.requests().size(), before + 2);
        EXPECT_EQ(first.requests()[before + 1].body, without);
        EXPECT_TRUE(logs.contains(strell_core::log::Level::Debug, "sending again without a setting the model doesn't take",
                                  {{"reason", "temperature"}}));
        // A refused setting says nothing about the provider's health, so it must not bring the
        // breaker closer to holding it off.
        EXPECT_FALSE(breaker.entry(key) && breaker.entry(key)->failures > 0);
        // What was learned is on disk by the time the route has ended, filed by provider and
        // model, so the o3 and o1 entries are separate.
        std::ifstream file(dir.path() / "refused-settings.json");
        std::string saved((std::istreambuf_iterator<char>(file)), {});
        EXPECT_NE(saved.find(std::string("openai/") + c.route_model), std::string::npos) << saved;
        EXPECT_NE(saved.find("temperature"), std::string::npos) << saved;
        // The next request leaves it out before sending.
        (void)route({cloud("openai", c.route_model)}, body);
        // The count rises by one, not two: the setting is dropped before the first send, which
        // saves the round trip that is bound to be refused.
        ASSERT_EQ(first.requests().size(), before + 3);
        EXPECT_EQ(first.requests()[before + 2].body, without);
    }
}

TEST_F(Executor, APeerGetsTheDeviceCredentialButNotTheClientsAuthorization) {
    first.on("POST", "/v1/chat/completions", StandInReply::json(std::string(kAnswer)));
    // The request carries two credentials: the device's, meant for the other computer, and the
    // client's own, meant for this gateway. Only the first may travel on.
    const Routed r = route({peer(first.base_url())}, std::string(kChatBody), "/v1/chat/completions", "device-jwt",
                           "Bearer client-secret");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header_of(r, "x-tarnwick-destination"), "peer");
    ASSERT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(*first.requests()[0].header("x-vexel-device-credential"), "device-jwt");
    EXPECT_EQ(first.requests()[0].header("authorization"), nullptr);
    EXPECT_EQ(first.requests()[0].body, kChatBody);  // untouched bytes
    // A credential that can't be a header fails without sending.
    const Routed bad = route({peer(first.base_url())}, std::string(kChatBody), "/v1/chat/completions", "a\nb");
    EXPECT_EQ(bad.status, 502);
    EXPECT_EQ(first.requests().size(), 1u);
}

TEST_F(Executor, TheUsageRecordOfAStreamedReply) {
    first.on("POST", "/v1/chat/completions",
             StandInReply::sse()
                 .event(R"({"choices":[{"delta":{"content":"a"}}]})")
                 .event(R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":40}})")
                 .event("[DONE]"));
    const Routed r = route({cloud("openai", "gpt")}, R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hello"}]})");
    EXPECT_EQ(r.status, 200);
    // The route has already put the record in the channel when the reply has been read to its end,
    // so no waiting is needed.
    auto record = usage.second.try_recv();
    ASSERT_TRUE(record);
    // The record names the model that did the work, not the "m" the client asked for.
    EXPECT_EQ(record->model, "gpt");
    EXPECT_EQ(record->location, "openai");
    EXPECT_EQ(record->tokens_prompt, 12u);
    EXPECT_EQ(record->tokens_generated, 40u);
    // The source tells that the figures 12 and 40 came from the provider's own usage event. The
    // stream held a single delta, so counting chunks would have given 1.
    EXPECT_EQ(record->token_source, "usage");
    EXPECT_TRUE(record->stream);
    // The length is that of the message text, five for "hello", not of the JSON around it.
    EXPECT_EQ(record->prompt_length, 5u);
    EXPECT_TRUE(record->ttft_ms);
    EXPECT_GT(record->duration, 0.0);
    EXPECT_TRUE(logs.contains(strell_core::log::Level::Info, "reply finished", {{"destination", "openai"}}));
}

// Whatever a stream's framing, its end marker anywhere in the bytes finishes
// it: the reply-end note and the outcome record agree.
TEST_F(Executor, AStreamFinishesOnItsEndMarkerWhateverItsShape) {
    // One stream to play back: its events, and whether they hold an end marker. An empty event
    // name stands for a stream that sends data lines only.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> events;  // (data, event name)
        bool finished;
    };
    const std::string delta(kDelta0);
    const Case cases[] = {
        {"chat completions", {{delta, ""}, {"[DONE]", ""}}, true},
        {"Anthropic with event lines", {{R"({"type":"message_stop"})", "message_stop"}}, true},
        {"Anthropic data only, type last", {{R"({"index":0,"type":"message_stop"})", ""}}, true},
        {"Responses with event lines, type first",
         {{R"({"type":"response.completed","response":{"id":"r"}})", "response.completed"}}, true},
        {"Responses data only, type last",
         {{R"({"type":"response.output_text.delta","delta":"hi"})", ""},
          {R"({"response":{"id":"r","usage":{"input_tokens":3,"output_tokens":1}},"type":"response.completed"})", ""}},
         true},
        {"cut short after ordinary events", {{delta, ""}, {R"({"type":"response.output_text.delta"})", ""}}, false},
    };
    // The first route that matches answers, so one route gives each case's reply.
    auto reply = std::make_shared<StandInReply>(StandInReply::sse());
    // The handler shares ownership of the reply, so each case can swap the contents in place and a
    // late request still finds it alive.
    first.on("POST", "/v1/chat/completions", [reply](const StandInRequest&) { return *reply; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *reply = StandInReply::sse();
        for (const auto& [data, name] : c.events) reply->event(data, name);
        // Both possible end notes would pile up over the cases, and a note left by an earlier case
        // would satisfy this one's check.
        logs.clear();
        auto queue = std::make_shared<sv::GatewayAnalytics>(true);
        sv::RouteContext ctx = context();
        // The outcome record has to be in the context before the route starts. The context is
        // therefore built by hand and moved in, instead of going through the fixture's shorter
        // call.
        ctx.outcome = sv::start_outcome_record(queue, std::nullopt, std::nullopt);
        const Routed r = rt.block_on(route_and_read(request_for(R"({"model":"m","stream":true})"),
                                                    {cloud("openai", "gpt")}, std::move(ctx)));
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(logs.contains(strell_core::log::Level::Info,
                                  c.finished ? "reply finished" : "reply ended before its finish"));
        // The queue may hold other events as well, so the finished one is picked out by name. If
        // it is missing, the assertion below stops the test before the value is used.
        std::optional<boost::json::object> finished;
        for (auto& q : queue->drain())
            if (q.event.name == sv::kRequestFinishedEvent) finished = q.event.properties;
        ASSERT_TRUE(finished);
        EXPECT_EQ(finished->at("outcome"), c.finished ? "succeeded" : "failed");
        // A stream cut short was already answered with status 200, so the failure can be seen only
        // in this record and in the log, not in the status.
        if (!c.finished) {
            EXPECT_EQ(finished->at("failure_category"), "response_interrupted");
        }
    }
}

TEST(EndMarkerScanner, FindsAMarkerSplitAcrossReadsAtAnyPoint) {
    for (const std::string marker : {"[DONE]", "message_stop", "response.completed"}) {
        // Longer reads before it: the split marker lies past the first 32 bytes.
        const std::string stream = "data: {\"pad\":\"" + std::string(40, 'x') + "\",\"type\":\"" + marker + "\"}\n\n";
        const std::size_t at = stream.find(marker);
        // The cut runs from one byte into the marker to one byte before its end, so both reads
        // hold part of it. For "[DONE]", six bytes long, that makes five cuts.
        for (std::size_t cut = at + 1; cut < at + marker.size(); ++cut) {
            SCOPED_TRACE(marker + " cut at " + std::to_string(cut - at));
            // A new scanner for each cut is needed because one that has seen the end would still
            // say so for the next cut.
            sv::EndMarkerScanner s;
            s.feed(stream.substr(0, cut));
            EXPECT_FALSE(s.seen_end());
            s.feed(stream.substr(cut));
            EXPECT_TRUE(s.seen_end());
        }
        // One byte a read: found with the marker's last byte.
        sv::EndMarkerScanner bytewise;
        for (std::size_t i = 0; i < stream.size(); ++i) {
            bytewise.feed(std::string_view(stream).substr(i, 1));
            // With "[DONE]" at byte 64 the last marker byte has index 69, so the scanner says no
            // through index 68 and yes from 69 on. It also keeps saying yes for the bytes after
            // it.
            EXPECT_EQ(bytewise.seen_end(), i + 1 >= at + marker.size()) << marker << " at " << i;
        }
    }
    // Near misses, and the halves of a marker far apart, find nothing.
    sv::EndMarkerScanner s;
    // Each piece is close to a marker but never completes one: a space inside "[DONE]", 40 blanks
    // between the halves of message_stop, and a capital D at the end of response.completed.
    // Matching must be exact, and bytes in between must break a match.
    const std::string far_apart[] = {"[DON", "E ]", "message_", std::string(40, ' '), "stop", "response.complete", "D"};
    for (const std::string& piece : far_apart)
        s.feed(piece);
    EXPECT_FALSE(s.seen_end());
}

TEST_F(Executor, EachFailedReplyIsClassified) {
    // One failed reply and what the route makes of it. The category is the reason expected in the
    // log, and counts tells whether the failure is held against the destination in its breaker.
    struct Case {
        const char* name;
        bool cloud;
        unsigned status;  // 0: the destination closes on the request instead
        const char* body;
        const char* category;  // nullptr: refused, the client gets it
        bool counts;
        const char* sent = nullptr;  // the client's body, when not kChatBody
    };
    // The same status can mean different things by destination: a 402 moves on from a cloud
    // provider but is a plain refusal from the local engine. A cloud 400 is sorted by its text,
    // except where that text only repeats the request's own words.
    const Case cases[] = {
        {"cloud 401", true, 401, R"({"error":{"message":"no"}})", "credentials_rejected", true},
        {"cloud 402", true, 402, "{}", "destination_unavailable", true},
        {"cloud 404", true, 404, "{}", "model_unavailable", true},
        {"cloud 429", true, 429, "{}", "rate_limited", true},
        {"cloud 503", true, 503, "{}", "destination_unavailable", true},
        {"cloud 400 with a rejected key", true, 400, "Incorrect API key provided", "credentials_rejected", true},
        {"cloud 400 otherwise", true, 400, "max_tokens is too large", "request_invalid", false},
        // What the request itself brought about says nothing of the destination.
        {"cloud 400 quoting the request's words", true, 400, "invalid content: 'pass a valid API key'", "request_invalid",
         false, R"({"model":"m","messages":[{"role":"user","content":"pass a valid API key"}]})"},
        {"cloud closing on the request", true, 0, "", "connectivity_failure", false},
        {"local closing on the request", false, 0, "", "connectivity_failure", false},
        {"local 400 on the context size", false, 400, "exceeds the available context size", "request_invalid", false},
        {"local 400 otherwise", false, 400, R"({"error":{"message":"bad","type":"invalid_request_error"}})", nullptr, false},
        {"local 402", false, 402, "{}", nullptr, false},
        {"local 401", false, 401, "{}", "credentials_rejected", false},
    };
    // This provider answers every case it is reached in, so a 200 at the end proves that the route
    // went past the failure.
    second.on("POST", "/v1/chat/completions", StandInReply::json(std::string(kAnswer)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpStandIn upstream;
        upstream.on("POST", "/v1/chat/completions",
                    c.status == 0 ? StandInReply::nothing().close() : StandInReply::text(c.body, c.status));
        // Each case has its own upstream, so the base set by the fixture is covered for this case
        // only and comes back at the end of the loop body.
        ScopedEnv base("TARNWICK_OPENAI_BASE", upstream.base_url() + "/v1");
        // A breaker of its own keeps one case's failures from being counted in the next. With a
        // shared one, three counted cases could hold the provider off.
        sv::Breaker fresh{30s, 3};
        Capture seen{"strell_core::requests"};
        auto placed = c.cloud ? cloud("openai", "gpt") : local(upstream.port());
        // The local engine has one breaker key whatever the model, unlike a cloud provider, whose
        // key includes it.
        const std::string key = c.cloud ? "cloud:openai:gpt" : "local";
        settings.pass_pause = 1ms;
        sv::RouteRequest request;
        request.client.method = "POST";
        request.client.path = "/v1/chat/completions";
        request.client.body = std::string(c.sent ? c.sent : kChatBody);
        request.body = boost::json::parse(request.client.body);
        // This context is filled in directly and leaves out the usage channel and the
        // translations, which the route can do without.
        sv::RouteContext context;
        context.forwarding = &forwarding;
        context.breaker = &fresh;
        context.refused = refused.get();
        // No further passes means that each destination is tried once, so the request counts below
        // are exact.
        context.retry_passes = 0;
        context.settings = settings;
        const Routed r = rt.block_on(route_and_read(std::move(request), {placed, cloud("mistral", "small")}, std::move(context)));
        // A refusal ends the route, so the upstream's own status reaches the client and the backup
        // is not asked for a second opinion.
        if (!c.category) {
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(upstream.requests().size(), 1u);
            continue;
        }
        EXPECT_EQ(r.status, 200);  // the backup answered
        EXPECT_TRUE(seen.contains(strell_core::log::Level::Debug, "failed", {{"reason", c.category}})) << seen.text();
        const auto entry = fresh.entry(key);
        // A breaker without an entry counts as no failures, because a destination that was never
        // charged may have none at all.
        EXPECT_EQ(entry && entry->failures > 0, c.counts);
    }
}

// A destination's error text may quote the request back, with the key this
// gateway added to it: the client, and the log, get the answer without it.
TEST_F(Executor, TheKeysThisGatewayAddedNeverComeBackInAnError) {
    const std::string key = "sk-org-0123456789abcdefghij";
    const std::string credential = "eyJhbGciOiJFUzI1NiJ9.device.signature";
    // Builds a handler that answers with the given status and repeats the named request header in
    // its error message. The values are captured by copy because the handler outlives this call.
    auto quoting = [](unsigned status, std::string header) {
        return [status, header](const StandInRequest& r) {
            const std::string* sent = r.header(header);
            return StandInReply::json(R"({"error":{"message":"not with )" + (sent ? *sent : std::string()) +
                                          R"(","type":"x"}})",
                                      status);
        };
    };
    settings.pass_pause = 1ms;
    // The statuses cover a request error, rejected credentials, a rate limit and an outage, since
    // the key must be gone whichever way the route handles the failure.
    for (unsigned status : {400u, 401u, 403u, 429u, 500u}) {
        SCOPED_TRACE(status);
        Capture seen{"strell_core::requests", "strell_core::serve"};
        HttpStandIn provider;
        provider.on("POST", "/v1/chat/completions", quoting(status, "authorization"));
        ScopedEnv base("TARNWICK_OPENAI_BASE", provider.base_url() + "/v1");
        auto d = cloud("openai", "gpt");
        std::get<routing::CloudTarget>(d.target).api_key = key;
        sv::RouteContext c = context();
        // With a single pass and a single destination, the failed answer itself becomes the
        // client's reply.
        c.retry_passes = 0;
        const Routed r = rt.block_on(route_and_read(request_for(std::string(kChatBody)), {d}, c));
        EXPECT_EQ(r.status, status);
        // Only the key is cut out and the word Bearer stays, so the rest of the provider's message
        // can still be read.
        EXPECT_EQ(r.body, R"({"error":{"message":"not with Bearer [removed]","type":"x"}})");
        EXPECT_TRUE(seen.contains(strell_core::log::Level::Info,
                                  "removed this gateway's credential from the destination's answer",
                                  {{"destination", "cloud"}, {"status", std::to_string(status)}}))
            << seen.text();
        // The log is searched as well, because a destination's error text may be logged on its way
        // to the client.
        EXPECT_EQ(seen.text().find(key), std::string::npos) << seen.text();
    }
    // This device's credential, quoted by a peer; an Anthropic client gets
    // the answer reworded, without it all the same.
    first.on("POST", "/v1/messages", quoting(403, "x-vexel-device-credential"));
    sv::RouteContext c = context();
    c.retry_passes = 0;
    const Routed p = rt.block_on(route_and_read(request_for(R"({"model":"m","max_tokens":5,"messages":[]})",
                                                            "/v1/messages", credential),
                                                {peer(first.base_url())}, c));
    EXPECT_EQ(p.status, 403);
    EXPECT_EQ(p.body.find(credential), std::string::npos) << p.body;
    // The marker is present, so the text was cleaned and then reworded. A message dropped
    // altogether would also pass the check that the credential is missing.
    EXPECT_NE(p.body.find("not with [removed]"), std::string::npos) << p.body;

}

TEST(FailedAnswers, ASecretIsTakenOutWhereverItStands) {
    const std::string key = "sk-org-0123456789";
    // The input fields, the secret, and what body and content type must be afterwards. The last
    // flag is the function's return value: whether it took anything out.
    struct Case {
        std::string body, content_type, secret, body_after, type_after;
        bool removed;
    };
    const std::string xs(100, 'x');
    // In the second case the body ends in "sk-org-01", the beginning of the key cut off by the
    // size limit. A search for the whole key would miss it, so a beginning that stands at the very
    // end is removed too.
    const Case cases[] = {
        {"a " + key + " b " + key, "application/json", key, "a [removed] b [removed]", "application/json", true},
        // Cut off at the size kept of the answer, inside the key.
        {xs + "Bearer sk-org-01", "text/plain", key, xs + "Bearer [removed]", "text/plain", true},
        {"{}", "text/plain; " + key, key, "{}", "text/plain; [removed]", true},
        {"nothing here", "text/plain", key, "nothing here", "text/plain", false},
        // Too short to tell from other text; none at all.
        {"the key abc", "text/plain", "abc", "the key abc", "text/plain", false},
        {"{}", "text/plain", "", "{}", "text/plain", false},
    };
    for (const Case& c : cases) {
        sv::FailedReply f{c.content_type, 500, c.body};
        // The reply is changed in place and the result covers body and content type together: a
        // key found only in the type still gives true.
        EXPECT_EQ(sv::remove_secret(f, c.secret), c.removed) << c.body;
        EXPECT_EQ(f.body, c.body_after);
        EXPECT_EQ(*f.content_type, c.type_after);
    }
}

TEST_F(Executor, AStreamWithoutItsHeadInTimeGivesWayToTheBackup) {
    // Long enough for a sanitized stand-in's answer on a loaded machine.
    settings.first_reply_limit = strell_test_support::patience(1s);
    // Answered in time the first time: the limit is called off without a word.
    // The count lives with the handler: a request the route gave up on may
    // still reach the stand-in after this test's body has ended.
    auto asked = std::make_shared<std::atomic<int>>(0);
    // The first request is answered at once and every later one is left hanging, so the two routes
    // below meet the same provider in both states.
    first.on("POST", "/v1/chat/completions", [asked](const StandInRequest&) {
        if (asked->fetch_add(1) == 0) return StandInReply::sse().event(std::string(kDelta0)).event("[DONE]");
        return StandInReply::nothing().silence();
    });
    const Routed in_time = route({cloud("openai", "gpt"), cloud("mistral", "small")}, R"({"model":"m","stream":true})");
    EXPECT_EQ(header_of(in_time, "x-tarnwick-destination"), "openai");
    // The limit has to be called off once the head of the reply has come. Had it run on, this line
    // would show up for a stream that was answered properly.
    EXPECT_FALSE(logs.contains(strell_core::log::Level::Debug, "upstream sent nothing in time"));


    second.on("POST", "/v1/chat/completions", StandInReply::sse().event(std::string(kDelta0)).event("[DONE]"));
    const Routed r = route({cloud("openai", "gpt"), cloud("mistral", "small")}, R"({"model":"m","stream":true})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header_of(r, "x-tarnwick-destination"), "mistral");
    EXPECT_TRUE(logs.contains(strell_core::log::Level::Debug, "upstream sent nothing in time"));
    EXPECT_TRUE(logs.contains(strell_core::log::Level::Debug, "failed", {{"reason", "connectivity_failure"}}));
    // Silence counts as one failure. The first route's success had left nothing on the count, so
    // the number here comes from the second route alone.
    EXPECT_EQ(breaker.entry("cloud:openai:gpt")->failures, 1u);
}

// A cloud destination's silence is cut short only for a later destination
// that could take the request: one its turn would pass over leaves the cloud
// its whole wait, and the cloud's slow answer is the client's.
TEST_F(Executor, ASilentCloudIsCutShortOnlyForABackupThatWouldBeTried) {
    // The limit lies well under the provider's 400 ms delay, so it runs out in every case unless
    // the route decides to let the cloud take its time.
    settings.first_reply_limit = 100ms;  // meant to run out
    // The event text is put together first because its length goes into the Content-Length header
    // of the raw reply below.
    const std::string events = "data: " + std::string(kDelta0) + "\n\ndata: [DONE]\n\n";
    first.on("POST", "/v1/chat/completions",
             StandInReply::nothing().delay(400ms).raw("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                                      "Content-Length: " + std::to_string(events.size()) +
                                                      "\r\n\r\n" + events));
    second.on("POST", "/v1/chat/completions", StandInReply::sse().event(std::string(kDelta0)).event("[DONE]"));
    const std::string streamed = R"({"model":"tiny","stream":true})";
    // At five bytes a token, 100000 letters come to 20000 tokens, more than the 16384 set for
    // "tiny" below.
    const std::string too_long = R"({"model":"tiny","stream":true,"messages":[{"role":"user","content":")" +
                                 std::string(100000, 'w') + R"("}]})";
    // The hold is on model "small" only. The first case uses "other" from the same provider, which
    // stays free to take over because breaker keys include the model.
    const routing::PlacedDestination held = cloud("mistral", "small");
    // The true flag holds the destination off from its first failure instead of waiting for more
    // to add up.
    sv::breaker_record_failure(breaker, sv::breaker_key(held), std::nullopt, std::nullopt, sv::FailureClass::Outage,
                               true, std::chrono::steady_clock::now());
    struct Case {
        std::string_view name;
        routing::PlacedDestination backup;
        std::string body;
        std::optional<std::string> port_notice;
        std::string answered_by;
    };
    // Only the first backup could really take the request. The others fall to the context limit,
    // the engine's notice, the missing credential and the breaker, and each must leave the cloud
    // its full wait.
    const Case cases[] = {
        {"a cloud backup", cloud("mistral", "other"), streamed, std::nullopt, "mistral"},
        {"the engine over its context", local(second.port()), too_long, std::nullopt, "openai"},
        {"the engine that can't run", local(second.port()), streamed, "another program is using port 8150", "openai"},
        {"a peer without the credential", peer("127.0.0.1:1"), streamed, std::nullopt, "openai"},
        {"a backup held off", held, streamed, std::nullopt, "openai"},
    };
    local_engine.context_of_alias = {{"tiny", 16384}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each case, since a notice left from the engine case would also rule out the
        // engine in any case added after it.
        local_engine.port_notice = c.port_notice;
        const std::size_t second_asked = second.requests().size();
        const Routed r = route({cloud("openai", "gpt"), c.backup}, c.body);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(header_of(r, "x-tarnwick-destination"), c.answered_by);
        // When the cloud answers, its slow stream must be whole up to the end marker, and the
        // backup must not have been asked even once.
        if (c.answered_by == "openai") {
            EXPECT_NE(r.body.find("[DONE]"), std::string::npos) << r.body;
            EXPECT_EQ(second.requests().size(), second_asked);
        }
    }
}

// The client leaves during the pause before the second pass: the route ends
// there, and a held-off destination whose hold ran out meanwhile keeps its
// one probe for a request that can use it.
TEST_F(Executor, AClientGoneBetweenPassesEndsTheRouteThere) {
    // The breaker reads its time from this clock, so a hold of 30 seconds can pass in an instant.
    // The route's pause still runs on real time.
    runtime::ManualClock clock;
    sv::Breaker held_breaker{30s, 3, clock};
    const routing::PlacedDestination held = cloud("openai", "gpt");
    const std::string held_key = sv::breaker_key(held);
    sv::breaker_record_failure(held_breaker, held_key, std::nullopt, std::nullopt, sv::FailureClass::Outage, true,
                               clock.now());
    // Peeking does not use up the probe that a breaker allows once a hold is over, which is why
    // the test can look both before and after the route.
    ASSERT_FALSE(sv::breaker_peek(held_breaker, held_key));
    second.on("POST", "/v1/chat/completions", StandInReply::json(R"({"error":{"message":"down"}})", 500));
    // The pause is long enough for the client to leave in the middle of it, and a route that sat
    // it out would show in the time measured.
    settings.pass_pause = 5s;
    sv::RouteContext ctx = context();
    ctx.breaker = &held_breaker;

    // On the route's own strand: once the failure is logged, the route is
    // already waiting out the pause.
    auto leave_after_first_pass = [&]() -> asio::awaitable<void> {
        while (logs.count("failed") == 0) {
            asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        // One second more than the hold. From here on a second pass would be allowed to probe the
        // held destination, and that is what must not happen.
        clock.advance(31s);  // the hold is over while the route pauses
    };
    std::vector<routing::PlacedDestination> destinations{held, cloud("mistral", "small")};
    // The coroutine reaches its captures through this lambda object, so the lambda is kept in a
    // named variable that lives until block_on returns.
    auto run = [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        // The two coroutines race, and the first to finish cancels the other. The leaving one
        // finishes first, so the route is cancelled in its pause, as when a client hangs up.
        auto routing = route_and_read(request_for(std::string(kChatBody)), std::move(destinations), std::move(ctx));
        (void)co_await (std::move(routing) || leave_after_first_pass());
    };
    const auto began = std::chrono::steady_clock::now();
    rt.block_on(run());
    EXPECT_LT(std::chrono::steady_clock::now() - began, strell_test_support::patience(4s));
    // The probe is still there for the next request. If the route had gone on to its second pass,
    // it would have taken the probe.
    EXPECT_TRUE(sv::breaker_peek(held_breaker, held_key));
    // The held destination was passed over in the only pass that ran, and the one request at the
    // other provider confirms that there was no second.
    EXPECT_TRUE(first.requests().empty());
    EXPECT_EQ(second.requests().size(), 1u);
}

TEST_F(Executor, ARequestLongerThanTheLocalModelsContextGoesToTheBackup) {
    first.on("POST", "/v1/chat/completions", StandInReply::json(std::string(kAnswer)));
    second.on("POST", "/v1/chat/completions", StandInReply::json(std::string(kAnswer)));
    local_engine.context_of_alias = {{"tiny", 16384}};
    // 100000 letters at five bytes a token are 20000 tokens, over the limit of 16384 set for this
    // model.
    const std::string long_body = R"({"model":"tiny","messages":[{"role":"user","content":")" + std::string(100000, 'w') + R"("}]})";
    // Only the local destination: the kept context-size reply.
    const Routed alone = route({local(second.port())}, long_body);
    // The gateway writes this answer itself, without asking the engine. It is kept in case nothing
    // else in the route can serve the request.
    EXPECT_EQ(alone.status, 400);
    EXPECT_NE(alone.body.find("exceed_context_size_error"), std::string::npos) << alone.body;
    EXPECT_TRUE(second.requests().empty());
    // With a backup, the backup answers; an image inside makes it go to the model.
    const Routed backed = route({local(second.port()), cloud("openai", "gpt")}, long_body);
    EXPECT_EQ(header_of(backed, "x-tarnwick-destination"), "openai");
    // As long as the body before, but most of it is image data, whose size says little about
    // tokens. The length rule stands aside and the engine decides.
    const std::string with_image = R"({"model":"tiny","messages":[{"role":"user","content":[{"type": "image","data":")" +
                                   std::string(100000, 'w') + R"("}]}]})";
    const Routed media = route({local(second.port())}, with_image);
    EXPECT_EQ(header_of(media, "x-tarnwick-destination"), "local");
}

TEST_F(Executor, AnEngineThatCantRunIsPassedOverWithItsNotice) {
    second.on("POST", "/v1/chat/completions", StandInReply::json(std::string(kAnswer)));
    first.on("POST", "/v1/chat/completions", StandInReply::json(std::string(kAnswer)));
    local_engine.port_notice = "another program is using port 8150";
    const Routed alone = route({local(second.port())}, std::string(kChatBody));
    // The notice is the reply only because nothing else is in the route. With a backup, as below,
    // the client never sees it.
    EXPECT_EQ(alone.status, 503);
    EXPECT_NE(alone.body.find("Strell's model engine can't run: another program is using port 8150"), std::string::npos)
        << alone.body;
    const Routed backed = route({local(second.port()), cloud("openai", "gpt")}, std::string(kChatBody));
    EXPECT_EQ(header_of(backed, "x-tarnwick-destination"), "openai");
    EXPECT_TRUE(second.requests().empty());
}

// A provider that speaks only chat completions serves Anthropic and
// Responses clients: the request goes out as a chat body and the reply comes
// back in the client's own API, whole and streamed.
TEST_F(Executor, AnthropicAndResponsesClientsAreTranslatedForAChatOnlyProvider) {
    // The fixture starts with empty translations. They are filled in here, before the first route,
    // and each context then points at them.
    translation = sv::api_translation();
    reply_translation = sv::reply_translation();
    second.on("POST", "/v1/chat/completions", [](const StandInRequest& req) {
        if (req.body.find("\"stream\":true") == std::string::npos) return StandInReply::json(std::string(kAnswer));
        return StandInReply::sse()
            .event(R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"hel"}}]})")
            .event(R"({"choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":"stop"}]})")
            .event(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})")
            .event("[DONE]");
    });
    // Checks that the parts occur one after another. Each search starts where the previous part
    // began, so text in between is allowed but a part that stands earlier is not found.
    auto in_order = [](const std::string& text, std::vector<std::string_view> parts) {
        std::size_t at = 0;
        for (auto part : parts) {
            at = text.find(part, at);
            if (at == std::string::npos) return false;
        }
        return true;
    };

    const Routed streamed = route({cloud("mistral", "small", 0)},
                                  R"({"model":"claude-x","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hi"}]})",
                                  "/v1/messages");
    EXPECT_EQ(streamed.status, 200);
    // The events carry the client's model name, not the provider's. The two deltas stay separate,
    // and the chat finish reason "stop" becomes "end_turn".
    EXPECT_TRUE(in_order(streamed.body, {"event: message_start", "\"model\":\"claude-x\"", "event: content_block_start",
                                         "\"text\":\"hel\"", "\"text\":\"lo\"", "event: message_delta",
                                         "\"end_turn\"", "event: message_stop"}))
        << streamed.body;
    ASSERT_EQ(second.requests().size(), 1u);
    const auto sent = boost::json::parse(second.requests()[0].body);
    // The provider sees its own model name, so the name is swapped on the way out and swapped back
    // in the reply.
    EXPECT_EQ(sent.at("model"), "small");
    EXPECT_EQ(sent.at("messages").at(0).at("content"), "hi");

    const Routed whole = route({cloud("mistral", "small", 0)},
                               R"({"model":"claude-x","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})",
                               "/v1/messages");
    EXPECT_EQ(whole.status, 200);
    const auto message = boost::json::parse(whole.body);
    EXPECT_EQ(message.at("type"), "message");
    EXPECT_EQ(message.at("content").at(0).at("text"), "hello");

    const Routed responses = route({cloud("mistral", "small", 0)},
                                   R"({"model":"codex-x","input":"hi","stream":true})", "/v1/responses");
    EXPECT_EQ(responses.status, 200);
    EXPECT_TRUE(in_order(responses.body, {"event: response.created", "event: response.output_text.delta",
                                          "event: response.completed"}))
        << responses.body;
    ASSERT_EQ(second.requests().size(), 3u);
    EXPECT_EQ(boost::json::parse(second.requests()[2].body).at("messages").at(0).at("content"), "hi");
}

// A whole reply is translated before its head goes out, so that an answer
// the translation had to turn into an error reaches the client as one.
TEST_F(Executor, TranslatedWholeRepliesCarryTheTranslationsStatus) {
    translation = sv::api_translation();
    reply_translation = sv::reply_translation();
    struct Case {
        const char* name;
        const char* path;
        std::string upstream;
        std::uint16_t status;
        std::string body;
    };
    const std::string messages = R"({"model":"claude-x","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})";
    const std::string responses = R"({"model":"codex-x","input":"hi"})";
    const std::string quota = R"({"error":{"message":"quota used up","type":"insufficient_quota"}})";
    // In the Anthropic form an error body under status 200 turns into a 502. This works only while
    // the head has not been sent yet. Text that is no JSON passes through with its status.
    const Case cases[] = {
        {"an answer", "/v1/messages", std::string(kAnswer), 200,
         R"({"id":"msg_cloud","type":"message","role":"assistant","model":"claude-x","content":[{"type":"text","text":"hello"}],)"
         R"("stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":3,"output_tokens":1}})"},
        {"an error body under 200", "/v1/messages", quota, 502,
         R"({"type":"error","error":{"type":"api_error","message":"quota used up"}})"},
        {"no JSON at all", "/v1/messages", "upstream trouble", 200, "upstream trouble"},
        // A Responses client gets a body that is no chat reply as it came.
        {"an error body toward Responses", "/v1/responses", quota, 200, quota},
    };
    // The stand-in answers with the case's body, or breaks off mid-body once it is empty.
    std::string upstream;
    // The handler reads the string by reference, so the text set before each route decides the
    // answer. It is changed only between routes.
    second.on("POST", "/v1/chat/completions", [&upstream](const StandInRequest&) {
        if (upstream.empty())
            return StandInReply::status(200).header("content-type", "application/json").length(500).send("{\"choices\":").reset();
        return StandInReply::json(upstream);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        upstream = c.upstream;
        const Routed r = route({cloud("mistral", "small", 0)}, std::string_view(c.path) == "/v1/messages" ? messages : responses, c.path);
        EXPECT_FALSE(r.broke);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(header_of(r, "x-tarnwick-destination"), "mistral");
    }
    // A whole answer that breaks off reaches the client cut, whichever API it speaks.
    upstream.clear();
    for (const char* path : {"/v1/messages", "/v1/responses"}) {
        SCOPED_TRACE(path);
        const Routed r = route({cloud("mistral", "small", 0)}, std::string_view(path) == "/v1/messages" ? messages : responses, path);
        EXPECT_TRUE(r.broke);
        // The fragment received is not passed on: half a JSON text can't be translated, so the
        // client sees the break and no body.
        EXPECT_EQ(r.body, "");
    }
}

// A translated reply's usage record holds the destination's own figures, or
// the count of its chunks when it gave none: never the zeros the Anthropic
// form writes in their place.
TEST_F(Executor, ATranslatedReplyIsMeteredAsTheDestinationSentIt) {
    translation = sv::api_translation();
    reply_translation = sv::reply_translation();
    const std::string delta = R"({"choices":[{"index":0,"delta":{"content":"x"}}]})";
    const std::string counted = R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3}})";
    // The expected counts are prompt tokens, generated tokens and where they came from. An absent
    // count means that the destination gave no figure, which is not the same as zero.
    struct Case {
        const char* name;
        const char* path;
        bool stream;
        StandInReply reply;
        sv::TokenCounts expected;
    };
    // Three deltas with usage give 12 and 3 from the provider. Two deltas without usage give a
    // count of 2 and no prompt figure. A whole reply without usage has no chunks to count, so both
    // stay absent.
    const Case cases[] = {
        {"Anthropic stream with usage", "/v1/messages", true,
         StandInReply::sse().event(delta).event(delta).event(delta).event(counted).event("[DONE]"),
         {12, 3, sv::kSourceUsage}},
        {"Anthropic stream without usage", "/v1/messages", true,
         StandInReply::sse().event(delta).event(delta).event("[DONE]"), {std::nullopt, 2, sv::kSourceDeltaCount}},
        {"Anthropic whole reply without usage", "/v1/messages", false,
         StandInReply::json(R"({"choices":[{"message":{"content":"hello"}}]})"), {std::nullopt, std::nullopt, sv::kSourceUsage}},
        {"Responses stream without usage", "/v1/responses", true,
         StandInReply::sse().event(delta).event(delta).event("[DONE]"), {std::nullopt, 2, sv::kSourceDeltaCount}},
    };
    auto reply = std::make_shared<StandInReply>(StandInReply::sse());
    second.on("POST", "/v1/chat/completions", [reply](const StandInRequest&) { return *reply; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *reply = c.reply;
        const std::string stream = c.stream ? "true" : "false";
        const std::string body =
            std::string_view(c.path) == "/v1/messages"
                ? R"({"model":"claude-x","max_tokens":8,"stream":)" + stream + R"(,"messages":[{"role":"user","content":"hi"}]})"
                : R"({"model":"codex-x","input":"hi","stream":)" + stream + "}";
        const Routed r = route({cloud("mistral", "small", 0)}, body, c.path);
        EXPECT_EQ(r.status, 200);
        // Taking exactly one record in each case leaves the channel empty for the next, which
        // would otherwise be checked against an old record.
        auto record = usage.second.try_recv();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->tokens_prompt, c.expected.prompt);
        EXPECT_EQ(record->tokens_generated, c.expected.generated);
        EXPECT_EQ(record->token_source, c.expected.source);
    }
}

// A Responses client always gets a finished event stream: when the
// destination's stream breaks, response.failed ends it cleanly. Other
// clients see the break.
TEST_F(Executor, ABrokenStreamEndsCleanlyOnlyForAResponsesClient) {
    translation = sv::api_translation();
    reply_translation = sv::reply_translation();
    // One delta is delivered and then the connection is reset, so the head and some text are
    // already with the client when the break comes.
    second.on("POST", "/v1/chat/completions",
              StandInReply::sse().event(R"({"choices":[{"index":0,"delta":{"content":"par"}}]})").reset());
    const Routed responses =
        route({cloud("mistral", "small", 0)}, R"({"model":"codex-x","input":"hi","stream":true})", "/v1/responses");
    EXPECT_FALSE(responses.broke);
    const std::string failed = "event: response.failed\n";
    ASSERT_NE(responses.body.find(failed), std::string::npos) << responses.body;
    // The event has to be the very last thing in the body, its closing blank line included, or the
    // client's parser would still be waiting for more.
    EXPECT_TRUE(responses.body.ends_with("\"message\":\"the connection to the cloud provider broke during the reply\"}},"
                                         "\"type\":\"response.failed\",\"sequence_number\":5}\n\n"))
        << responses.body;
    // The stream looks orderly to this client, but the log still records it as unfinished, because
    // the destination never sent an end marker.
    EXPECT_TRUE(logs.contains(strell_core::log::Level::Info, "reply ended before its finish"));

    const Routed messages = route({cloud("mistral", "small", 0)},
                                  R"({"model":"claude-x","max_tokens":8,"stream":true,"messages":[{"role":"user","content":"hi"}]})",
                                  "/v1/messages");
    EXPECT_TRUE(messages.broke);
    // The text that came before the break is still delivered, so the break follows it instead of
    // replacing it.
    EXPECT_NE(messages.body.find("\"text\":\"par\""), std::string::npos) << messages.body;
    const Routed chat = route({cloud("mistral", "small", 0)}, R"({"model":"m","stream":true})");
    EXPECT_TRUE(chat.broke);
}

TEST(DestinationHeaders, NameTheDestinationWithoutLettingClientTextSplitTheReply) {
    // The display name holds a letter outside ASCII, two bytes in UTF-8, which the name header
    // must carry as %C3%A9.
    const std::vector<sv::ModelEntry> names{{"qwen.gguf", "Qwen 7B \xc3\xa9", std::nullopt}};
    // The JSON escapes become a real carriage return and line feed once parsed. Written raw into a
    // header, they would begin a second one named x-injected.
    const boost::json::value body = boost::json::parse(R"({"model":"evil\r\nx-injected: 1"})");
    routing::PlacedDestination overridden = local(8150);
    overridden.model_override = "qwen.gguf";
    routing::PlacedDestination tabbed = local(8150);
    tabbed.model_override = "a\tb%";
    // No override is set here, so the model name comes from the client's body. The position alone
    // adds the step header.
    routing::PlacedDestination stepped = local(8150);
    stepped.position = 1;
    struct Case {
        std::string_view name;
        routing::PlacedDestination destination;
        // The model header holds the exact name and is dropped if a line break makes that
        // impossible. The name header is percent-encoded, so it can carry any text: a tab becomes
        // %09 and the percent sign itself %25.
        sv::HeaderList want;
    } cases[] = {
        {"a model with a line break is left out", stepped,
         {{"x-tarnwick-destination", "local"}, {"x-tarnwick-name", "evil%0D%0Ax-injected: 1"}, {"x-tarnwick-step", "2"}}},
        {"the display name of a local model", overridden,
         {{"x-tarnwick-destination", "local"}, {"x-tarnwick-model", "qwen.gguf"}, {"x-tarnwick-name", "Qwen 7B %C3%A9"}}},
        {"a tab is header text", tabbed,
         {{"x-tarnwick-destination", "local"}, {"x-tarnwick-model", "a\tb%"}, {"x-tarnwick-name", "a%09b%25"}}},
        {"a cloud destination names its own model", cloud("openai", "gpt-x", 0),
         {{"x-tarnwick-destination", "openai"}, {"x-tarnwick-model", "gpt-x"}, {"x-tarnwick-name", "gpt-x"},
          {"x-tarnwick-step", "1"}}},
    };
    for (const Case& c : cases) {
        sv::HeaderList reply;
        // The client's body is handed in for every case, but it matters only where the destination
        // names no model of its own.
        sv::stamp_destination_headers(reply, names, c.destination, &body);
        EXPECT_EQ(reply, c.want) << c.name;
    }
}

// What a chat provider gets: the route's model in the client's model's place
// (last when the client named none), no `chat_template_kwargs`, and the
// provider's default effort last when thinking was turned off and no effort
// was asked for; the client's bytes as they came when none of that applies.
TEST(CloudBody, TheRoutesModelInPlaceAndTheThinkingSwitchTurnedIntoAnEffort) {
    routing::ProviderEntry provider;
    provider.id = "bench";
    // With this variable unset the default base applies, so the expected address does not depend
    // on the machine's environment.
    provider.base_setting = "TARNWICK_CLOUD_BODY_TEST_BASE";  // never set
    provider.default_base = "http://127.0.0.1:9";
    provider.default_effort = "low";
    // The same provider without a default effort. Turning thinking off then has nothing to
    // translate into, and the switch is simply dropped.
    routing::ProviderEntry no_effort = provider;
    no_effort.default_effort.reset();
    struct Case {
        const char* body;
        const routing::ProviderEntry* provider;
        const char* sent;
    };
    // In the third case a model of 7, not even a string, is replaced where it stands. The thinking
    // switch goes, and effort "low" is added after everything else. An effort the client chose
    // itself, "high" in the fourth case, wins over the default.
    const Case cases[] = {
        {R"({"model":"asked","messages":[],"stream":true})", &provider, R"({"model":"routed","messages":[],"stream":true})"},
        {R"({"messages":[{"role":"user","content":"hi"}]})", &provider,
         R"({"messages":[{"role":"user","content":"hi"}],"model":"routed"})"},
        {R"({"a":1.5,"chat_template_kwargs":{"enable_thinking":false},"model":7})", &provider,
         R"({"a":1.5,"model":"routed","reasoning_effort":"low"})"},
        {R"({"chat_template_kwargs":{"enable_thinking":false},"reasoning_effort":"high"})", &provider,
         R"({"reasoning_effort":"high","model":"routed"})"},
        {R"({"chat_template_kwargs":{"enable_thinking":false}})", &no_effort, R"({"model":"routed"})"},
        {R"({"chat_template_kwargs":{"enable_thinking":true},"n":null})", &provider, R"({"n":null,"model":"routed"})"},
        // Nothing to change: the client's own bytes, spacing and all.
        {R"( {"model": "routed", "n": 1.50} )", &provider, R"( {"model": "routed", "n": 1.50} )"},
        {R"({"model":"routed","chat_template_kwargs":{"enable_thinking":false}})", &provider,
         R"({"model":"routed","reasoning_effort":"low"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const boost::json::value body = boost::json::parse(c.body);
        sv::ClientRequest request;
        request.method = "POST";
        request.path = "/v1/chat/completions";
        request.body = c.body;
        const routing::RouteTarget target = routing::CloudTarget{"routed", "key", c.provider};
        // This only builds the request and sends nothing, so the address needs no listener and the
        // shared client serves for every case.
        const sv::UpstreamRequest up = sv::build_upstream_request(http::shared_local_http_client(), request, &body,
                                                                  target, sv::LocalEngine{}, std::nullopt, nullptr,
                                                                  sv::ApiTranslation{});
        // A request body need not be held in memory, so this gives an optional. The assertion
        // comes first because the comparison reads through it.
        const std::optional<std::string_view> sent = http::body_in_memory(up.request.body);
        ASSERT_TRUE(sent);
        EXPECT_EQ(*sent, c.sent);
        // The base already stands for the API's root, so the client's /v1 is taken off before the
        // rest of the path is added.
        EXPECT_EQ(up.request.url, "http://127.0.0.1:9/chat/completions");
    }
}

// This computer's engine is asked at its own port; a Responses token count
// goes to the model's own server, whose name must stand as one path segment.
TEST(UpstreamRequest, TheLocalEnginesAddress) {
    struct Case {
        const char* path;
        const char* body;
        const char* url;
    };
    // A name such as "../x" would climb out of its place in the path, and a body without a model
    // gives no name at all. Both fall back to the engine's common address.
    const Case cases[] = {
        {"/v1/chat/completions", R"({"model":"qwen"})", "http://127.0.0.1:8151/v1/chat/completions"},
        {"/v1/responses/input_tokens", R"({"model":"qwen-long-model-name"})",
         "http://127.0.0.1:8151/upstream/qwen-long-model-name/v1/responses/input_tokens"},
        {"/v1/responses/input_tokens", R"({"model":"../x"})", "http://127.0.0.1:8151/v1/responses/input_tokens"},
        {"/v1/responses/input_tokens", R"({"input":"hi"})", "http://127.0.0.1:8151/v1/responses/input_tokens"},
    };
    sv::LocalEngine engine;
    // Routes are written with the configured port, but the engine may be running on another. A
    // target of 8150 must therefore be sent to 8151.
    engine.configured_port = 8150;
    engine.port = 8151;
    engine.key = "engine-key";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const boost::json::value body = boost::json::parse(c.body);
        sv::ClientRequest request;
        request.method = "POST";
        request.path = c.path;
        request.body = c.body;
        const sv::UpstreamRequest up =
            sv::build_upstream_request(http::shared_local_http_client(), request, &body, routing::LocalTarget{8150},
                                       engine, std::nullopt, nullptr, sv::ApiTranslation{});
        EXPECT_EQ(up.request.url, c.url);
    }
}

// The rules that pass a destination over before it is tried, in their order:
// the breaker first (lifted only for the try all the same), then what the
// destination's kind needs, then a stored response's continuation.
TEST(SkipVerdict, EachRuleAndWhichComesFirst) {
    using K = sv::DestinationKind;
    using R = sv::SkipReason;
    // Facts left out of an initializer keep their defaults: the breaker allows the destination and
    // nothing else stands against it. Each case then names only what matters to it.
    struct Case {
        const char* what;
        sv::StepFacts facts;
        std::optional<R> verdict;
    };
    // Several cases break two rules at once, and the verdict shows which is checked first. A
    // held-off peer without the credential reports the hold; when it is forced, the hold is lifted
    // and the missing credential comes to light.
    const Case cases[] = {
        {"a cloud destination its breaker allows", {.kind = K::Cloud}, std::nullopt},
        {"held off by its breaker", {.kind = K::Cloud, .breaker_allows = false}, R::HeldOff},
        {"held off, tried all the same", {.kind = K::Cloud, .forced = true, .breaker_allows = false}, std::nullopt},
        {"a held-off peer without the credential", {.kind = K::Peer, .breaker_allows = false}, R::HeldOff},
        {"a peer tried all the same still needs the credential",
         {.kind = K::Peer, .forced = true, .breaker_allows = false}, R::NoPeerCredential},
        {"a peer with the credential", {.kind = K::Peer, .peer_credential = true}, std::nullopt},
        {"this computer needs no credential", {.kind = K::Local}, std::nullopt},
        {"this computer's engine can't run, whatever the request's length",
         {.kind = K::Local, .engine_cant_run = true, .over_context = 4096}, R::EngineCantRun},
        {"longer than the model's context", {.kind = K::Local, .over_context = 4096}, R::OverContext},
        {"the engine's facts say nothing of a cloud destination",
         {.kind = K::Cloud, .engine_cant_run = true, .over_context = 4096}, std::nullopt},
        {"a stored response's continuation on this computer",
         {.kind = K::Local, .continues_stored_response = true}, R::StoredResponse},
        {"a stored response's continuation to a peer without the credential",
         {.kind = K::Peer, .continues_stored_response = true}, R::NoPeerCredential},
        {"a held-off destination the continuation would skip too",
         {.kind = K::Cloud, .breaker_allows = false, .continues_stored_response = true}, R::HeldOff},
    };
    for (const Case& c : cases) EXPECT_EQ(sv::skip_verdict(c.facts), c.verdict) << c.what;
}

TEST(SkipVerdict, ARequestIsLongerThanAContextByItsTextAlone) {
    const std::string fifty(50, 'a');
    EXPECT_FALSE(sv::longer_than_context(fifty, 10)) << "5 bytes a token fit";
    // At five bytes a token, ten tokens take up to 50 bytes. Exactly 50 still fits, and the 51st
    // goes over.
    EXPECT_TRUE(sv::longer_than_context(fifty + "a", 10));
    // More than 200 blanks are added without changing the answer, because only the other 50 bytes
    // are counted.
    EXPECT_FALSE(sv::longer_than_context(fifty + " \n\t\r\f " + std::string(200, ' '), 10)) << "white space is free";
    // Both texts run past 50 bytes without their blanks, so it is the media inside that keeps them
    // from being judged too long.
    EXPECT_FALSE(sv::longer_than_context(fifty + R"({"type": "image", "source": {}})", 10)) << "media";
    EXPECT_FALSE(sv::longer_than_context(fifty + "data:image/png;base64,AAAA", 10)) << "an inline file";
}

TEST(PeerFailureText, HostAndPortOfTheEndpoint) {
    EXPECT_NE(sv::peer_failure_text("http://10.0.0.5:8100", sv::PeerTrouble::Blocked)
                  .find("couldn't reach the other computer at 10.0.0.5 on your network: if it's on, check that its "
                        "firewall allows port 8100 from this computer."),
              std::string::npos);
    // Without a port in the address, the text names just the host, and the hint takes the port
    // from the scheme: 443 for https.
    EXPECT_NE(sv::peer_failure_text("https://box.lan", sv::PeerTrouble::Silent).find("at box.lan isn't answering"),
              std::string::npos);
    EXPECT_NE(sv::peer_failure_text("https://box.lan", sv::PeerTrouble::Silent).find("block port 443"),
              std::string::npos);
    // An endpoint without a scheme is shown as it was written, and the firewall hint then names
    // port 8100.
    EXPECT_NE(sv::peer_failure_text("10.0.0.5:9000", sv::PeerTrouble::Refused).find("at 10.0.0.5:9000 turned"),
              std::string::npos);
    EXPECT_NE(sv::peer_failure_text("10.0.0.5:9000", sv::PeerTrouble::Refused).find("allows port 8100"),
              std::string::npos);
}

// ---- through the gateway ----

constexpr std::string_view kDelta = R"({"choices":[{"delta":{"content":"hel"}}]})";

TEST_F(Gateway, TheLocalEngineAnswersWholeAndStreamed) {
    // The stream stops at this gate until the test opens it, which makes the order of sending and
    // receiving certain without any timing.
    Gate rest;
    engine.on("POST", "/v1/chat/completions", [&](const StandInRequest& req) {
        if (req.body.find("\"stream\":true") == std::string::npos) return StandInReply::json(std::string(kAnswer));
        return StandInReply::sse().event(std::string(kDelta)).wait(rest).event("[DONE]");
    });
    // Routes name the configured port, which another program held: the
    // engine runs on the stand-in's.
    local_engine.configured_port = strell_test_support::free_tcp_port();
    local_engine.port = engine.port();
    start();
    strell_test_support::GatewayClient whole(port);
    auto r = whole.request("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}}, kChatBody);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, kAnswer);
    EXPECT_EQ(*r->header("x-tarnwick-destination"), "local");
    EXPECT_EQ(*r->header("x-tarnwick-model"), "m");
    EXPECT_EQ(*r->header("x-tarnwick-name"), "m");
    // This request follows the gateway's own route, not a placed list, so there is no position to
    // report.
    EXPECT_EQ(r->header("x-tarnwick-step"), nullptr);
    ASSERT_EQ(engine.requests().size(), 1u);
    EXPECT_EQ(engine.requests()[0].body, kChatBody);  // passed through byte for byte
    // The gateway adds the engine's key itself; the client sent no authorization at all.
    EXPECT_EQ(*engine.requests()[0].header("authorization"), "Bearer " + local_engine.key);

    // The first event reaches the client while the engine still holds the rest.
    RawClient streamed(port);
    ASSERT_TRUE(streamed.post("/v1/chat/completions", R"({"model":"m","stream":true})"));
    EXPECT_TRUE(streamed.read_until(kDelta)) << streamed.got;
    EXPECT_NE(streamed.got.find("x-tarnwick-destination: local"), std::string::npos);
    // Checked while the gate is still closed. A gateway that collected the whole reply before
    // sending it would never have got past the read above.
    EXPECT_EQ(streamed.got.find("[DONE]"), std::string::npos);
    rest.open();
    EXPECT_TRUE(streamed.read_until("data: [DONE]")) << streamed.got;
    EXPECT_TRUE(eventually([&] { return logs.count("reply finished") >= 2; })) << logs.text();
    std::optional<sv::UsageRecord> record;
    // The record is written after the reply has ended, perhaps a little later than the client sees
    // its last bytes, so the test polls for it.
    EXPECT_TRUE(eventually([&] { return (record = usage.second.try_recv()).has_value(); }));
    EXPECT_EQ(record->location, "local");
    // One token fits both replies: the whole answer reports a completion of 1, and the stream
    // holds a single delta.
    EXPECT_EQ(record->tokens_generated, 1u);
}

// Real agents' tool schemas nest deeper than a JSON parser's usual limit of
// 32; such a request is still read as the JSON it is.
TEST_F(Gateway, ADeeplyNestedRequestIsStillReadAsJson) {
    engine.on("POST", "/v1/chat/completions",
              [](const StandInRequest&) { return StandInReply::sse().event(std::string(kDelta)).event("[DONE]"); });
    start();
    std::string schema = "1";
    // Each round wraps the schema in two objects, the schema and its properties, so 40 rounds nest
    // 80 deep before the request around it is counted.
    for (int i = 0; i < 40; ++i) schema = R"({"type":"object","properties":{"a":)" + schema + "}}";
    const std::string body = R"({"model":"m","stream":true,"tools":[{"type":"function","function":{"name":"t",)"
                             R"("parameters":)" + schema + "}}]}";
    RawClient streamed(port);
    ASSERT_TRUE(streamed.post("/v1/chat/completions", body));
    EXPECT_TRUE(streamed.read_until("data: [DONE]")) << streamed.got;
    // Only a parsed request reports its usage.
    std::optional<sv::UsageRecord> record;
    EXPECT_TRUE(eventually([&] { return (record = usage.second.try_recv()).has_value(); }));
}

// The gateway routes to a cloud provider (the stand-in) under the
// organisation's key and the route's model.
struct CloudRoute : Gateway {
    ScopedEnv provider{"TARNWICK_OPENAI_BASE", engine.base_url() + "/v1"};
    void start_toward_provider() {
        // Route and key must be in place before the gateway starts, which is why starting is part
        // of this helper.
        own.route = strell_core::state::RouteCloud{"openai", "gpt-4.1"};
        own.api_key = "sk-org";
        start();
    }
};

// A body the gateway can't read as a JSON object would reach the provider
// as the client wrote it, with the client's own model under the
// organisation's key: it goes nowhere, in the client's API shape.
TEST_F(CloudRoute, ABodyItCannotReadGoesNowhere) {
    engine.on("POST", "*", StandInReply::json(std::string(kAnswer)));
    start_toward_provider();
    std::string deep = "1";
    // 200 levels are more than the gateway will read, although it does read schemas that nest
    // about 80 deep.
    for (int i = 0; i < 200; ++i) deep = "[" + deep + "]";
    // Four ways to be unreadable: nested too deep, a lone half of a surrogate pair, JSON that is
    // not an object, and nothing at all.
    const std::string unreadable[] = {
        R"({"model":"o1-pro","messages":[],"x":)" + deep + "}",
        R"({"model":"o1-pro","messages":[{"role":"user","content":"\ud800"}]})",
        R"(["model","o1-pro"])",
        "",
    };
    for (const std::string& body : unreadable) {
        for (std::string_view path : {"/v1/chat/completions", "/v1/messages"}) {
            strell_test_support::GatewayClient c(port);
            auto r = c.request("POST", path, {{"Content-Type", "application/json"}}, body);
            ASSERT_TRUE(r) << path;
            EXPECT_EQ(r->status, 400) << path << " " << body.substr(0, 60);
            const auto error = boost::json::parse(r->body);
            // An Anthropic error has a type at its top level and an OpenAI one does not, so this
            // single field tells the two shapes apart.
            EXPECT_EQ(error.as_object().contains("type"), path == "/v1/messages") << r->body;  // the client's shape
        }
    }
    EXPECT_TRUE(engine.requests().empty());
    EXPECT_FALSE(usage.second.try_recv());

    // A body it reads goes with the route's model and key.
    strell_test_support::GatewayClient c(port);
    auto r = c.request("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
                       R"({"model":"o1-pro","messages":[]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_EQ(engine.requests().size(), 1u);
    EXPECT_EQ(boost::json::parse(engine.requests()[0].body).at("model"), "gpt-4.1");
    EXPECT_EQ(*engine.requests()[0].header("authorization"), "Bearer sk-org");

    // One that already names the route's model goes byte for byte.
    const std::string named = R"( {"model": "gpt-4.1", "messages": [], "temperature": 0.50} )";
    auto same = c.request("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}}, named);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->status, 200);
    ASSERT_EQ(engine.requests().size(), 2u);
    EXPECT_EQ(engine.requests()[1].body, named);
}

// A short outage of the route's only provider: each failed request counts
// once against it, and once its breaker holds it off the next request still
// tries it, so the first request after the outage is answered.
TEST_F(CloudRoute, AProviderBackFromAnOutageAnswersTheNextRequest) {
    // The flag is shared with the handler, which runs apart from the test, so it is atomic and
    // owned by both.
    auto down = std::make_shared<std::atomic<bool>>(true);
    engine.on("POST", "/v1/chat/completions", [down](const StandInRequest&) {
        if (*down) return StandInReply::json(R"({"error":{"message":"overloaded"}})", 503);
        return StandInReply::json(std::string(kAnswer));
    });
    setup.route.pass_pause = 1ms;
    start_toward_provider();
    const std::string key = "cloud:openai:gpt-4.1";
    auto post = [&] {
        strell_test_support::GatewayClient c(port);
        auto r = c.request("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}}, kChatBody);
        return r ? r->status : 0;
    };
    for (std::uint32_t i = 1; i <= sv::kBreakerThreshold; ++i) {
        EXPECT_EQ(post(), 503) << i;
        // Each request makes two passes and meets two 503 answers, yet the count rises by one.
        // Otherwise the breaker would hold the provider off after half as many requests.
        EXPECT_EQ(gateway->breaker->entry(key)->failures, i);  // once for both passes
    }
    EXPECT_FALSE(sv::breaker_peek(*gateway->breaker, key));  // held off now
    down->store(false);
    // The provider is still held off at this point. As it is the only destination, the route tries
    // it anyway instead of failing without a try.
    EXPECT_EQ(post(), 200);
    // One success removes the entry, so the failures from the outage do not count toward the next
    // hold.
    EXPECT_FALSE(gateway->breaker->entry(key));
    EXPECT_TRUE(logs.contains(strell_core::log::Level::Debug, "trying it all the same: every destination is held off"));
}

TEST_F(Gateway, SilentStreamsGetPingsOnlyTowardAnthropicClients) {
    setup.route.relay.keep_alive_idle = 100ms;
    Gate done;
    // Both paths play the same silent stream, so any difference in what the clients receive comes
    // from the gateway and not from the upstream.
    auto silent = [&](const StandInRequest&) {
        return StandInReply::sse().event(R"({"type":"message_start","message":{}})", "message_start").wait(done)
            .event(R"({"type":"message_stop"})", "message_stop");
    };
    engine.on("POST", "/v1/messages", silent);
    engine.on("POST", "/v1/chat/completions", silent);
    start();
    RawClient anthropic(port), chat(port);
    ASSERT_TRUE(anthropic.post("/v1/messages", R"({"model":"m","stream":true})"));
    ASSERT_TRUE(chat.post("/v1/chat/completions", R"({"model":"m","stream":true})"));
    // The chunk's closing line break follows directly, so the ping travels as a chunk of its own.
    EXPECT_TRUE(anthropic.read_until(std::string(sv::kPingEvent) + "\r\n"));
    EXPECT_TRUE(chat.read_until("message_start"));
    // Four times the idle limit: enough for several pings toward one client, and for one to show
    // up wrongly toward the other.
    std::this_thread::sleep_for(400ms);
    done.open();
    EXPECT_TRUE(anthropic.read_until("event: message_stop"));
    EXPECT_TRUE(chat.read_until("event: message_stop"));
    EXPECT_EQ(chat.got.find("ping"), std::string::npos);
    // If the first and the last occurrence are at different places, there are at least two.
    EXPECT_NE(anthropic.got.find("ping"), anthropic.got.rfind("ping"));  // more than one
}

TEST_F(Gateway, AStalledStreamEndsWithTheStallEventAndAnUnload) {
    // The register counts stalls by model across the whole process, so leftovers from another test
    // would use up restarts expected here.
    sv::clear_stall_register();
    setup.route.relay.stall_limit = 150ms;
    Gate never;
    engine.on("POST", "/v1/chat/completions", [&](const StandInRequest&) {
        // Silence before output never counts; after it, the limit runs.
        return StandInReply::sse().delay(300ms).event(std::string(kDelta)).wait(never);
    });
    engine.on("POST", "/api/models/unload", StandInReply::json("{}"));
    start();
    // One stall more than the gateway answers with a restart: the first three unload the model and
    // the fourth only ends the reply.
    for (int i = 1; i <= 4; ++i) {
        RawClient c(port);
        ASSERT_TRUE(c.post("/v1/chat/completions", R"({"model":"qwen","stream":true})"));
        ASSERT_TRUE(c.read_until("model_stalled")) << c.got;
        EXPECT_NE(c.got.find(kDelta), std::string::npos);
        // The same text whether or not the model is restarted.
        EXPECT_NE(c.got.find("so Tarnwick Strell ended the reply and is restarting the model. Try again."),
                  std::string::npos) << c.got;
    }
    // Each unload carries the engine's key.
    auto unloads = [&] {
        std::size_t n = 0;
        for (const auto& r : engine.requests()) {
            const std::string* key = r.header("authorization");
            n += r.path == "/api/models/unload" && key && *key == "Bearer " + local_engine.key;
        }
        return n;
    };
    EXPECT_TRUE(eventually([&] { return unloads() == 3; }));
    // A fourth unload would come late, if at all, so the count is read again after a moment. The
    // first check alone could pass too early.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(unloads(), 3u);
    EXPECT_TRUE(logs.contains(strell_core::log::Level::Error,
                              "model keeps stopping partway through replies; Strell no longer restarts it",
                              {{"model", "qwen"}}));
}

// An orderly stop's drain: once its limit has passed, each event stream still
// open ends with the error event of its client's API and the end of its
// chunked body, and a request that comes meanwhile is refused. That holds
// for a stream whose upstream has gone quiet too, whether its relay waits
// with timers (the stall watch, the keep-alive) or on the upstream alone (a
// request that names no model has no stall watch).
TEST_F(Gateway, AnOrderlyStopEndsTheStreamsStillOpenInTheirClientsApi) {
    // 400 events at 50 ms make about 20 seconds of stream, far beyond the drain's limit, so it is
    // the drain that ends it.
    StandInReply drip = StandInReply::sse();
    for (int i = 0; i < 400; ++i) drip.event(std::string(kDelta)).delay(50ms);
    const StandInReply quiet = StandInReply::sse().event(std::string(kDelta)).silence();
    // The word "quiet" in the request body chooses the silent stream, so each case picks its
    // upstream through its own request.
    auto upstream = [&](const StandInRequest& r) { return r.body.find("quiet") != std::string::npos ? quiet : drip; };
    for (const char* path : {"/v1/chat/completions", "/v1/messages", "/v1/responses"}) engine.on("POST", path, upstream);
    start();
    const std::string chat = R"(data: {"error":{"message":")" + std::string(sv::kStoppingText) +
                             R"(","type":"server_error","code":"agent_stopping"}})";
    const std::string messages = "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":\"" +
                                 std::string(sv::kStoppingText);
    const std::string responses = "event: response.failed\ndata: {\"type\":\"response.failed\",\"response\":{\"status\":"
                                  "\"failed\",\"error\":{\"code\":\"server_error\",\"message\":\"" +
                                  std::string(sv::kStoppingText);
    // The event member is a reference to one of the strings above, which therefore have to outlive
    // the table.
    struct Case {
        const char* path;
        const char* body;
        const std::string& event;  // how the cut's event begins
    } cases[] = {
        {"/v1/chat/completions", R"({"model":"m","stream":true})", chat},
        {"/v1/messages", R"({"model":"m","stream":true})", messages},
        {"/v1/responses", R"({"model":"m","stream":true})", responses},
        {"/v1/chat/completions", R"({"model":"m","stream":true,"quiet":true})", chat},
        {"/v1/chat/completions", R"({"stream":true,"quiet":true})", chat},
        {"/v1/messages", R"({"model":"m","stream":true,"quiet":true})", messages},
        {"/v1/responses", R"({"model":"m","stream":true,"quiet":true})", responses},
    };
    // The clients are kept open together, since the drain has to find all of the streams running
    // at the same time.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (const Case& c : cases) {
        clients.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(clients.back()->post(c.path, c.body));
        // Waiting for the first delta makes sure that the reply is under way. A request still on
        // its way might be refused instead of cut.
        ASSERT_TRUE(clients.back()->read_until("hel")) << c.path << " " << c.body;
    }
    sv::DrainSettings settings;
    settings.limit = 100ms;
    // The drain runs on its own thread and runtime because this thread has to read the clients
    // while the drain ends their streams.
    std::future<sv::DrainOutcome> drained = std::async(std::launch::async, [&] {
        runtime::Runtime own_rt;
        return own_rt.block_on(sv::drain_gateway(gateway->drain, settings));
    });
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i].path) + " " + cases[i].body);
        EXPECT_TRUE(clients[i]->read_until(cases[i].event)) << clients[i]->got;
        // The zero-length chunk closes the body properly, so the client sees a finished response
        // and not a dropped connection.
        EXPECT_TRUE(clients[i]->read_until("\r\n0\r\n\r\n")) << clients[i]->got;
    }
    const sv::DrainOutcome outcome = drained.get();
    // Every stream counts as open when the limit passes and as ended afterwards, the silent ones
    // included, so none was left behind.
    EXPECT_EQ(outcome.open_at_limit, std::size(cases));
    EXPECT_EQ(outcome.ended, std::size(cases));
    strell_test_support::GatewayClient late(port);
    auto refused = late.request("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}}, kChatBody);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
}

TEST_F(Gateway, AClientThatGoesAwayEndsTheUpstreamRequest) {
    // The engine would go on for ten seconds.
    StandInReply drip = StandInReply::sse();
    for (int i = 0; i < 200; ++i) drip.event(std::string(kDelta)).delay(50ms);
    engine.on("POST", "/v1/chat/completions", drip);
    start();
    RawClient c(port);
    ASSERT_TRUE(c.post("/v1/chat/completions", R"({"model":"m","stream":true})"));
    ASSERT_TRUE(c.read_until(kDelta));
    c.close();
    // Three seconds are well short of the ten the stream would last, so the connection closed
    // because the client left and not because the stream ran out.
    EXPECT_TRUE(engine.wait_for_closed(1, 3s));
    EXPECT_TRUE(logs.wait_for("reply abandoned by the app"));
}

// A client that leaves before the destination answered says nothing about
// the destination: it is not counted against it.
TEST_F(Gateway, AClientGoneBeforeTheAnswerCountsNothingAgainstTheDestination) {
    engine.on("POST", "/v1/chat/completions", StandInReply::nothing().silence());
    start();
    auto counted = [&] {
        const auto entry = gateway->breaker->entry("local");
        return entry && entry->failures > 0;
    };
    {
        std::vector<std::unique_ptr<RawClient>> leaving;
        for (std::size_t i = 1; i <= sv::kBreakerThreshold; ++i) {
            leaving.push_back(std::make_unique<RawClient>(port));
            ASSERT_TRUE(leaving.back()->post("/v1/chat/completions", std::string(kChatBody)));
            // Waiting until the engine has each request makes sure that it is in progress when its
            // client leaves, not still waiting in the gateway.
            ASSERT_TRUE(eventually([&] { return engine.requests().size() == i; }));
        }
    }
    // This waits out a whole second in which nothing may be counted, as the abandoned requests are
    // wound up only after their clients have closed.
    EXPECT_FALSE(eventually(counted, 1s));
    // Still tried, not held off.
    RawClient next(port);
    ASSERT_TRUE(next.post("/v1/chat/completions", std::string(kChatBody)));
    // There were as many departures as the breaker takes to hold a destination off. One more
    // request at the engine shows that none of them counted.
    EXPECT_TRUE(eventually([&] { return engine.requests().size() == sv::kBreakerThreshold + 1; }));
}

// Agents whose routes point at each other, here a gateway whose policy sends
// its requests first to itself as a peer: a request that another agent sent
// on is served by this computer's engine or not at all, never sent round
// again.
TEST_F(Gateway, ARequestAnotherAgentSentOnGoesNoFurther) {
    engine.on("POST", "/v1/chat/completions", StandInReply::json(std::string(kAnswer)));
    const std::string self = "http://127.0.0.1:" + std::to_string(port);
    // The gateway needs a device credential to send anything to a peer, even when that peer is
    // itself. Without one the route would skip straight to the backup.
    gateway->credentials.send(sv::CredentialHolder{nullptr, std::string("device-jwt")});
    {
        std::lock_guard lock(gateway->routing->mutex);
        // The peer comes first and this computer's engine second. The client's request takes the
        // first; on its second arrival only the engine is left to it.
        ASSERT_TRUE(routing::compile_routing_policy(
            gateway->routing->route,
            routing_test::policy(routing_test::peer("d2", "m", self), {routing_test::backup_device(std::nullopt, "m")})));
    }
    start();
    strell_test_support::GatewayClient c(port);
    c.send("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}}, kChatBody);
    // The time limit turns an endless loop between the agents into a failed test instead of one
    // that hangs.
    auto r = c.read_reply(5s);
    ASSERT_TRUE(r) << logs.text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, kAnswer);
    EXPECT_EQ(*r->header("x-tarnwick-destination"), "peer");
    // The hop in between went to the engine, once.
    EXPECT_EQ(engine.requests().size(), 1u);
    // Two arrivals: the client's request and the same one sent back in by the gateway. A third
    // would mean that it went round again.
    EXPECT_EQ(logs.count("received"), 2u);

    // With no engine in the route, the hop in between has nowhere to go.
    own.peer_route = self;
    gateway->gateway_routing.send(own);
    {
        std::lock_guard lock(gateway->routing->mutex);
        // With the policy gone, the gateway's own route applies, which now names only the peer.
        gateway->routing->route.document.reset();
    }
    strell_test_support::GatewayClient d(port);
    d.send("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}}, kChatBody);
    r = d.read_reply(5s);
    ASSERT_TRUE(r) << logs.text();
    EXPECT_EQ(r->status, 503);
    EXPECT_NE(r->body.find("this computer has no model to serve another device's request with"), std::string::npos)
        << r->body;
    // Still the one request from before, so the refusal came without asking the engine.
    EXPECT_EQ(engine.requests().size(), 1u);
}

// A chat whose tool output runs to 100 lines, and what reached the engine
// of it once the gateway answered.
struct ToolOutputSent {
    std::string body;
    std::string sent;
};
ToolOutputSent send_tool_output(Gateway& g) {
    std::string lines;
    // The line break is written as a JSON escape, since the text goes straight into a JSON string
    // and a raw one would make it invalid.
    for (int i = 0; i < 100; ++i) lines += "output line " + std::to_string(i) + "\\n";
    ToolOutputSent out{R"({"model":"m","messages":[{"role":"tool","content":")" + lines + R"("}]})", {}};
    strell_test_support::GatewayClient c(g.port);
    auto r = c.request("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}}, out.body);
    EXPECT_TRUE(r && r->status == 200);
    // The helper expects to be the first to reach the engine, so a test may call it once and must
    // not get another request through before it.
    EXPECT_EQ(g.engine.requests().size(), 1u);
    if (!g.engine.requests().empty()) out.sent = g.engine.requests()[0].body;
    return out;
}

TEST_F(Gateway, ToolOutputIsCompactedWhenTheSettingIsOn) {
    // Blanks around the value and capital letters are accepted, so the setting counts as on.
    ScopedEnv on("TARNWICK_COMPACT_TOOL_OUTPUT", " Yes ");
    engine.on("POST", "/v1/chat/completions", StandInReply::json(std::string(kAnswer)));
    start();
    const auto [body, sent] = send_tool_output(*this);
    EXPECT_LT(sent.size(), body.size());
    // The marker gives the number of lines taken out, 55, and stands in the text where they were.
    EXPECT_NE(sent.find("[55 lines omitted]"), std::string::npos) << sent;
}

// The gateway's settings from the environment are read as it starts: a
// later change reaches only the next gateway, as it reaches the next agent.
TEST_F(Gateway, ItsEnvironmentSettingsAreTheOnesReadAtItsStart) {
    ScopedEnv limit("TARNWICK_MAX_REQUEST_MIB", "1");
    ScopedEnv off("TARNWICK_COMPACT_TOOL_OUTPUT", std::nullopt);
    engine.on("POST", "/v1/chat/completions", StandInReply::json(std::string(kAnswer)));
    start();
    // Raised only after the start. If the gateway read it now, the 2 MiB request below would be
    // under the limit.
    ScopedEnv raised("TARNWICK_MAX_REQUEST_MIB", "3");
    ScopedEnv on("TARNWICK_COMPACT_TOOL_OUTPUT", "yes");

    strell_test_support::GatewayClient large(port);
    // The declared length is 2097152 bytes, 2 MiB, between the two limits. No body follows, so the
    // refusal comes from the header alone and before anything is read.
    large.send_raw("POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                   "Content-Length: 2097152\r\n\r\n");
    auto refused = large.read_reply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
    EXPECT_NE(refused->body.find("(1 MiB)"), std::string::npos) << refused->body;

    const auto [body, sent] = send_tool_output(*this);
    EXPECT_EQ(sent, body) << "compacted by a setting made after the start";
}

// The upstream sends no index, which clients need to put the pieces of a call together. A new id
// starts the next index, and a piece without an id belongs to the call before it: call_a gets 0,
// its arguments 0, and call_b gets 1.
TEST_F(Gateway, StreamedToolCallsGetStableIndexes) {
    engine.on("POST", "/v1/chat/completions",
              StandInReply::sse()
                  .event(R"({"choices":[{"delta":{"tool_calls":[{"id":"call_a","function":{"name":"f"}}]}}]})")
                  .event(R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"{}"}}]}}]})")
                  .event(R"({"choices":[{"delta":{"tool_calls":[{"id":"call_b","function":{"name":"g"}}]}}]})")
                  .event("[DONE]"));
    start();
    RawClient c(port);
    ASSERT_TRUE(c.post("/v1/chat/completions", R"({"model":"m","stream":true})"));
    ASSERT_TRUE(c.read_until("[DONE]"));
    EXPECT_NE(c.got.find(R"({"id":"call_a","function":{"name":"f"},"index":0})"), std::string::npos) << c.got;
    EXPECT_NE(c.got.find(R"({"function":{"arguments":"{}"},"index":0})"), std::string::npos);
    EXPECT_NE(c.got.find(R"({"id":"call_b","function":{"name":"g"},"index":1})"), std::string::npos);
}

}  // namespace
