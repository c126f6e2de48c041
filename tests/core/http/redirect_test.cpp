// Redirects and the per-request limit on the wait for the reply head.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/core/http/harness.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_certs.hpp"
#include "tests/support/patience.hpp"

namespace strell_core::http::test {
namespace {

using strell_test_support::HttpStandIn;
using strell_test_support::StandInOptions;
using strell_test_support::StandInReply;
using strell_test_support::TempDir;

StandInReply redirect_to(const std::string& location, unsigned code = 302) {
    return StandInReply::status(code).header("Location", location).body("");
}

Request keyed_get(std::string url) {
    Request r = get(std::move(url));
    r.headers.emplace_back("Authorization", "Bearer device-key");
    return r;
}

// The address that answered, and the body.
asio::awaitable<std::pair<std::string, std::string>> fetch_where(Client c, std::string url) {
    std::pair<std::string, std::string> out;
    auto reply = co_await c.send(keyed_get(url));
    if (!reply) {
        out.first = reply.error().text();
        co_return out;
    }
    out.first = reply->url();
    auto body = co_await reply->read_body();
    out.second = body ? *body : body.error().text();
    co_return out;
}

class RedirectTest : public HttpClientTest {
protected:
    HttpStandIn first, second;
    Client client = make_client(following(10));

    static ClientSettings following(unsigned n) {
        ClientSettings s;
        s.max_redirects = n;
        return s;
    }
};

TEST_F(RedirectTest, AGetFollowsEachRedirectKindAndKeepsItsKeyOnlyOnItsOwnOrigin) {
    for (unsigned code : {301u, 302u, 303u, 307u, 308u}) {
        SCOPED_TRACE(code);
        HttpStandIn a, b;
        a.on("GET", "/start", redirect_to("/same", code));
        a.on("GET", "/same", redirect_to(b.base_url() + "/elsewhere?sig=1", code));
        b.on("GET", "/elsewhere", StandInReply::text("there"));
        auto fetched = run(fetch_where(client, a.base_url() + "/start"));
        EXPECT_EQ(fetched.first, b.base_url() + "/elsewhere");
        EXPECT_EQ(fetched.second, "there");
        auto on_a = a.requests();
        ASSERT_EQ(on_a.size(), 2u);
        ASSERT_TRUE(on_a[1].header("authorization"));  // same origin: kept
        auto on_b = b.requests();
        ASSERT_EQ(on_b.size(), 1u);
        EXPECT_EQ(on_b[0].query, "sig=1");
        EXPECT_EQ(on_b[0].header("authorization"), nullptr);
    }
}

TEST_F(RedirectTest, RedirectsAreHandedBackWhenNotToBeFollowed) {
    first.on("*", "/moved", redirect_to("/there"));
    first.on("GET", "/there", StandInReply::text("there"));
    first.on("GET", "/nowhere", StandInReply::status(302).body(""));
    // Another method, a client that follows none, a redirect without Location.
    Fetched posted = fetch(client, post(first.base_url() + "/moved", "x"));
    EXPECT_EQ(posted.status, 302u);
    Fetched unfollowed = fetch(make_client(), get(first.base_url() + "/moved"));
    EXPECT_EQ(unfollowed.status, 302u);
    Fetched bare = fetch(client, get(first.base_url() + "/nowhere"));
    EXPECT_EQ(bare.status, 302u);
    EXPECT_EQ(first.requests().size(), 3u);
}

TEST_F(RedirectTest, ALoopEndsAfterTheAllowedNumberOfRedirects) {
    first.on("GET", "/loop", redirect_to("/loop"));
    Fetched f = fetch(make_client(following(3)), get(first.base_url() + "/loop"));
    ASSERT_TRUE(f.error);
    EXPECT_EQ(f.error->kind, ClientErrorKind::Redirect);
    EXPECT_EQ(f.error->text(), "redirect not followed for " + first.base_url() + "/loop: more than 3 redirects");
    EXPECT_EQ(first.requests().size(), 4u);
}

TEST_F(RedirectTest, HttpsNeverRedirectsToHttp) {
    TempDir dir{"strell-redirect"};
    auto pki = strell_test_support::make_test_pki(dir.path());
    HttpStandIn secure(StandInOptions{pki.server.cert_file, pki.server.key_file});
    secure.on("GET", "/down", redirect_to(first.base_url() + "/plain"));
    first.on("GET", "/plain", StandInReply::text("plain"));
    ClientSettings s = following(10);
    s.extra_ca_file = pki.ca_file;
    Fetched f = fetch(make_client(s), keyed_get(secure.base_url() + "/down"));
    ASSERT_TRUE(f.error);
    EXPECT_EQ(f.error->kind, ClientErrorKind::Redirect);
    EXPECT_NE(f.error->text().find("from https to http"), std::string::npos) << f.error->text();
    EXPECT_TRUE(first.requests().empty());
}

TEST_F(RedirectTest, TheHeadLimitCoversTheWaitForTheHeadOnly) {
    first.on("GET", "/silent", StandInReply::nothing().silence());
    first.on("GET", "/slow-body", StandInReply::status(200).length(4).send("ab").delay(1500ms).send("cd"));
    first.on("GET", "/warm", StandInReply::text("warm"));
    // A kept connection first, so that the silent request's limit is spent
    // waiting for its head alone: a starved machine can take the whole
    // 100 ms to connect, and the limit covers connecting too.
    ASSERT_FALSE(fetch(client, get(first.base_url() + "/warm")).error);
    Request silent = get(first.base_url() + "/silent");
    silent.head_timeout = 100ms;
    Fetched late = fetch(client, std::move(silent));
    ASSERT_TRUE(late.error);
    EXPECT_EQ(late.error->kind, ClientErrorKind::Timeout);
    EXPECT_TRUE(late.error->head_limit);
    EXPECT_EQ(late.error->detail, "no reply head within 100 ms");

    Request slow = get(first.base_url() + "/slow-body");
    slow.head_timeout = 1s;
    Fetched whole = fetch(client, std::move(slow));
    ASSERT_FALSE(whole.error) << whole.error->text();
    EXPECT_EQ(whole.body, "abcd");

    // Nor does it run on while the caller takes its time before the body.
    // (A head a busy machine brings late must still meet the limit.)
    Request paused = get(first.base_url() + "/slow-body");
    const auto head_limit = strell_test_support::patience(100ms);
    paused.head_timeout = head_limit;
    const std::optional<std::string> after_pause = run([head_limit](Client c, Request r) -> asio::awaitable<std::optional<std::string>> {
        auto reply = co_await c.send(std::move(r));
        if (!reply) co_return std::nullopt;
        asio::steady_timer pause(co_await asio::this_coro::executor, head_limit * 3);
        co_await pause.async_wait(asio::use_awaitable);
        auto body = co_await reply->read_body();
        co_return body ? std::optional<std::string>(std::move(*body)) : std::nullopt;
    }(client, std::move(paused)));
    EXPECT_EQ(after_pause, "abcd");

    // Other limits don't claim to be the head limit.
    Request plain = get(first.base_url() + "/silent");
    plain.read_timeout = 100ms;
    Fetched other = fetch(client, std::move(plain));
    ASSERT_TRUE(other.error);
    EXPECT_FALSE(other.error->head_limit);
}

}  // namespace
}  // namespace strell_core::http::test
