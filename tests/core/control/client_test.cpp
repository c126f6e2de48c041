// The Control client's frame against the scriptable server: addresses, the
// device key, which replies pass, and what refusals and failures read as.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "core/control/client.hpp"
#include "core/runtime/runtime.hpp"
#include "core/settings/service_addresses.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::control {
namespace {

namespace asio = boost::asio;
using strell_test_support::HttpStandIn;
using strell_test_support::ScopedEnv;
using strell_test_support::StandInReply;

// The key is the same for each identity, so a test can compare the Authorization header with a
// fixed text.
state::Identity identity_at(std::string api_url, std::string device_id = "dev-1") {
    state::Identity id;
    id.device_id = std::move(device_id);
    id.api_key = "device-key";
    id.api_url = std::move(api_url);
    return id;
}

// A keyed GET of the suffix through the whole frame; the reply's body, or
// the error's text.
asio::awaitable<std::string> call(ControlClient client, std::string suffix) {
    // Building the address and adding the key can both fail before anything is sent; either error
    // is returned at once, so the request never starts.
    auto url = agent_url(client, suffix);
    if (!url) co_return url.error().to_string();
    http::Request request;
    request.url = std::move(*url);
    auto keyed = with_device_key(client, std::move(request));
    if (!keyed) co_return keyed.error().to_string();
    auto sent = co_await client.http.send(std::move(*keyed));
    if (!sent) co_return http_error(sent.error()).to_string();
    // A reply that arrives isn't yet a success: a refused status becomes an error here, with the
    // body it came with, before the caller reads anything.
    auto accepted = co_await check_control_status(std::move(*sent));
    if (!accepted) co_return accepted.error().to_string();
    auto body = co_await accepted->read_body();
    // The "ok " in front keeps a success with an empty body apart from an error text; a 204 comes
    // out as "ok " alone.
    co_return body ? "ok " + *body : http_error(body.error()).to_string();
}

// Runs the coroutine above to its end on the test's own thread, against a local scripted server.
// Each call builds a new client, so an identity or an environment variable set in a test takes
// effect on the next call.
class ControlClientTest : public ::testing::Test {
protected:
    runtime::Runtime rt;
    HttpStandIn server;

    std::string call_with(const std::optional<state::Identity>& identity, const std::string& suffix) {
        return rt.block_on(call(control_client_new(identity), suffix));
    }
};

TEST(PercentEncode, KeepsUnreservedCharactersAndEncodesEveryOtherByte) {
    // A slash is encoded so that an id can't split the path, and a percent sign becomes %25, so
    // text that is already encoded would be encoded twice. Letters outside ASCII go byte by byte:
    // é is C3 A9 and gives %C3%A9.
    const std::pair<std::string, std::string> cases[] = {
        {"AZaz09-._~", "AZaz09-._~"}, {"a b", "a%20b"}, {"a/b", "a%2Fb"},
        {"100%", "100%25"},           {"\xC3\xA9", "%C3%A9"}, {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode_path_segment(in), out) << in;
}

TEST(AgentUrl, BuildsDeviceAddressesFromTheBase) {
    // Set for both clients below, but only the one without an identity uses it; a registered
    // device keeps the address stored with it. The three slashes at the end are cut, or joined
    // paths would contain empty segments.
    ScopedEnv base("TARNWICK_API_BASE", std::string("http://env.example///"));
    const ControlClient registered = control_client_new(identity_at("https://control.example/api/v1", "dev/1 é"));
    EXPECT_EQ(registered.base, "https://control.example/api/v1");
    EXPECT_EQ(*agent_url(registered, ""), "https://control.example/api/v1/agent/dev%2F1%20%C3%A9");
    // The device id is encoded here but the suffix is taken as it stands: m%201 stays m%201 and
    // doesn't become m%25201. Callers must encode their own segments.
    EXPECT_EQ(*agent_url(registered, "/models/m%201/uninstalled"),
              "https://control.example/api/v1/agent/dev%2F1%20%C3%A9/models/m%201/uninstalled");

    const ControlClient fresh = control_client_new(std::nullopt);
    EXPECT_EQ(fresh.base, "http://env.example");
    EXPECT_EQ(agent_url(fresh, "/status").error().to_string(), "not onboarded");
    EXPECT_EQ(with_device_key(fresh, http::Request{}).error().to_string(), "not onboarded");
    {
        ScopedEnv empty("TARNWICK_API_BASE", std::string(""));
        EXPECT_EQ(control_client_new(std::nullopt).base, kDefaultApiBase);
    }
}

TEST_F(ControlClientTest, OnlyTwoHundredsPassAndRefusalsCarryTheirStatusAndBody) {
    // An HTTP/1.1 client reads 1xx heads as interim, so 199 can't come from
    // the server here; the rule still refuses it.
    for (unsigned status : {199u, 200u, 204u, 299u, 300u})
        EXPECT_EQ(status_passes(status), status >= 200 && status < 300) << status;
    const std::pair<unsigned, std::string> cases[] = {
        {200, "ok fine"},
        {204, "ok "},
        {299, "ok fine"},
        {300, "control api: 300 fine"},
        {401, "control api: 401 fine"},
        {404, "control api: 404 fine"},
        {500, "control api: 500 fine"},
    };
    for (const auto& [status, want] : cases) {
        const std::string suffix = "/s" + std::to_string(status);
        // A 204 has no body by definition, so it is answered without the text that the others
        // carry.
        server.on("GET", "/agent/dev-1" + suffix, status == 204 ? StandInReply::status(204) : StandInReply::text("fine", status));
        EXPECT_EQ(call_with(identity_at(server.base_url()), suffix), want) << status;
    }
    // The refused requests are looked at too: the key goes out with each one, whatever the answer
    // is.
    for (const auto& r : server.requests()) {
        ASSERT_TRUE(r.header("authorization"));
        EXPECT_EQ(*r.header("authorization"), "Bearer device-key");
    }
}

TEST_F(ControlClientTest, ARefusalWhoseBodyBreaksOrNeverEndsIsStillARefusal) {
    // Announces 100 bytes, sends 7 and resets the connection. The status is known by then, so the
    // error is still the 502, without the partial text, and not a connection failure.
    server.on("GET", "/agent/dev-1/broken", StandInReply::status(502).length(100).send("partial").reset());
    const std::string huge(200 * 1024, 'x');
    server.on("GET", "/agent/dev-1/huge", StandInReply::text(huge, 500));
    EXPECT_EQ(call_with(identity_at(server.base_url()), "/broken"), "control api: 502");
    // Only the first 64 KiB of an error body are kept, and a short cut of
    // them shown.
    EXPECT_EQ(call_with(identity_at(server.base_url()), "/huge"),
              "control api: 500 " + std::string(200, 'x') + "\u2026");
    // The message shows 200 characters, but the error itself keeps more; this reads the kept
    // text's length directly. A reply wrongly accepted would return 0 and fail the comparison.
    const auto kept = rt.block_on([](ControlClient client) -> asio::awaitable<std::size_t> {
        http::Request request;
        request.url = *agent_url(client, "/huge");
        auto sent = co_await client.http.send(*with_device_key(client, std::move(request)));
        auto refused = co_await check_control_status(std::move(*sent));
        co_return refused ? 0 : refused.error().text().size();
    }(control_client_new(identity_at(server.base_url()))));
    EXPECT_EQ(kept, kRefusalBodyLimit);
}

TEST_F(ControlClientTest, WithoutAnIdentityNothingLeavesTheDevice) {
    // Points the fallback address at the test server, so a request sent without an identity would
    // turn up there. The empty list of requests then really shows that none was made.
    ScopedEnv base("TARNWICK_API_BASE", server.base_url());
    EXPECT_EQ(call_with(std::nullopt, "/available-models"), "not onboarded");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ControlClientTest, HttpFailuresNameEachCauseOnce) {
    std::uint16_t closed_port = 0;
    {
        asio::io_context io;
        // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, so
        // nobody listens there any more and the connection is refused.
        asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
        closed_port = a.local_endpoint().port();
    }
    const std::string text =
        call_with(identity_at("http://user:pw@127.0.0.1:" + std::to_string(closed_port)), "/status?key=1");
    // The user name, password and query are left out of the address in the message, so secrets in
    // a URL don't reach logs, and the cause appears once.
    EXPECT_EQ(text, "http: connection refused for http://127.0.0.1:" + std::to_string(closed_port) + "/agent/dev-1/status");
}

TEST_F(ControlClientTest, ARedirectToAnotherHostGoesThereWithoutTheDeviceKey) {
    // A second server with its own address takes the redirect and records which headers arrive
    // there.
    HttpStandIn storage;
    server.on("GET", "/agent/dev-1/file", StandInReply::status(302).header("Location", storage.base_url() + "/blob").body(""));
    storage.on("GET", "/blob", StandInReply::text("bytes"));
    EXPECT_EQ(call_with(identity_at(server.base_url()), "/file"), "ok bytes");
    ASSERT_EQ(storage.requests().size(), 1u);
    // The first server must get the key and the second must not: header gives a null pointer for a
    // header that wasn't sent.
    EXPECT_EQ(storage.requests()[0].header("authorization"), nullptr);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].header("authorization"));
}

TEST(ReadDetail, ReadsTheDetailStrictly) {
    // A missing detail reads as empty text and unknown fields are ignored. A repeated key,
    // anything after the object and a detail that isn't text are refused, so a malformed reply is
    // not taken for an empty detail.
    EXPECT_EQ(*read_detail(R"({"detail":"expired"})"), "expired");
    EXPECT_EQ(*read_detail("{}"), "");
    EXPECT_EQ(*read_detail(R"({"detail":"a","other":1})"), "a");
    EXPECT_FALSE(read_detail(R"({"detail":"a","detail":"b"})"));
    EXPECT_FALSE(read_detail(R"({"detail":"a"} x)"));
    EXPECT_FALSE(read_detail(R"({"detail":1})"));
}

}  // namespace
}  // namespace strell_core::control
