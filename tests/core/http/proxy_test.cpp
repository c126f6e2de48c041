// Outbound proxies: the rules read from the environment, and requests that
// go through the proxy stand-in or around it, as its log shows.

#include "core/http/proxy.hpp"
#include "tests/core/http/harness.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_certs.hpp"

namespace strell_core::http::test {
namespace {

using strell_test_support::ConnectProxy;
using strell_test_support::HttpStandIn;
using strell_test_support::ScopedEnv;
using strell_test_support::StandInOptions;
using strell_test_support::StandInReply;
using strell_test_support::TempDir;

TEST(ProxyRules, NoProxyEntriesMatchHostSuffixesPortsAndEverything) {
    struct Case {
        const char* no_proxy;
        const char* host;
        std::uint16_t port;
        bool direct;
    };
    const Case cases[] = {
        {"example.com", "example.com", 443, true},
        {"example.com", "api.example.com", 443, true},
        {".example.com", "api.example.com", 443, true},
        {"*.example.com", "api.example.com", 443, true},
        {"example.com", "badexample.com", 443, false},
        {"example.com", "example.com.evil.net", 443, false},
        {"Example.COM.", "API.example.com", 443, true},
        {"example.com:8443", "example.com", 8443, true},
        {"example.com:8443", "example.com", 443, false},
        {" other.org , example.com ", "example.com", 80, true},
        {"*", "anything.net", 443, true},
        {"10.1.2.3", "10.1.2.3", 443, true},
        {"[2001:db8::1]:443", "2001:db8::1", 443, true},
        {"2001:db8::1", "[2001:db8::1]", 443, true},
        {"", "example.com", 443, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.no_proxy) + " / " + c.host);
        EXPECT_EQ(no_proxy_matches(parse_no_proxy(c.no_proxy), c.host, c.port), c.direct);
    }
}

TEST(ProxyRules, TheSchemeChoosesTheProxyAndLoopbackIsAlwaysDirect) {
    ProxyConfig config;
    config.https = ProxySetting{"HTTPS_PROXY", "http://tls-proxy:3128"};
    config.all = ProxySetting{"ALL_PROXY", "http://any-proxy:3128"};
    config.no_proxy = parse_no_proxy("internal.example");
    auto chosen = [&](std::string_view scheme, std::string_view host) -> std::string {
        const ProxySetting* s = proxy_for(config, scheme, host, 443);
        return s ? s->variable : "direct";
    };
    EXPECT_EQ(chosen("https", "api.example.com"), "HTTPS_PROXY");
    EXPECT_EQ(chosen("http", "api.example.com"), "ALL_PROXY");
    EXPECT_EQ(chosen("https", "db.internal.example"), "direct");
    for (const char* loopback : {"127.0.0.1", "127.8.9.10", "localhost", "LOCALHOST", "localhost.", "App.LocalHost", "::1", "[::1]"})
        EXPECT_EQ(chosen("https", loopback), "direct") << loopback;
    for (const char* elsewhere : {"127.0.0.1.example.com", "mylocalhost", "localhost.example", "127.0.0"})
        EXPECT_EQ(chosen("https", elsewhere), "HTTPS_PROXY") << elsewhere;
}

TEST(ProxyRules, EitherCaseOfTheVariablesCountsAndUpperCaseWins) {
    ScopedEnv a("HTTPS_PROXY", std::nullopt), b("https_proxy", "http://lower:1");
    ScopedEnv c("HTTP_PROXY", "http://upper:2"), d("http_proxy", "http://lower:2");
    ScopedEnv e("ALL_PROXY", ""), f("all_proxy", "http://all:3");
    ScopedEnv g("NO_PROXY", std::nullopt), h("no_proxy", "skip.example");
    ProxyConfig config = proxy_config_from_env();
    ASSERT_TRUE(config.https);
    EXPECT_EQ(config.https->value, "http://lower:1");
    EXPECT_EQ(config.https->variable, "https_proxy");
    EXPECT_EQ(config.http->value, "http://upper:2");
    // An empty value counts as unset.
    EXPECT_EQ(config.all->value, "http://all:3");
    EXPECT_EQ(config.no_proxy, parse_no_proxy("skip.example"));
}

TEST(ProxyRules, ProxyAddressesAreReadOrRefusedWithAReason) {
    auto plain = parse_proxy_address("proxy.corp:3128");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->host, "proxy.corp");
    EXPECT_EQ(plain->port, 3128);
    EXPECT_FALSE(plain->authorization);

    auto with_login = parse_proxy_address("http://alice:s%40cret@proxy.corp");
    ASSERT_TRUE(with_login);
    EXPECT_EQ(with_login->port, 80);
    // base64("alice:s@cret")
    EXPECT_EQ(with_login->authorization, "Basic YWxpY2U6c0BjcmV0");
    EXPECT_EQ(with_login->text, "http://proxy.corp:80");

    auto socks = parse_proxy_address("socks5://proxy.corp:1080");
    ASSERT_FALSE(socks);
    EXPECT_NE(socks.error().find("socks5"), std::string::npos);
}

class ProxyTest : public HttpClientTest {
protected:
    TempDir dir{"strell-proxy"};
    strell_test_support::TestPki pki = strell_test_support::make_test_pki(dir.path(), {"upstream.test"});
    HttpStandIn server{StandInOptions{pki.server.cert_file, pki.server.key_file}};
    ConnectProxy proxy;

    ProxyTest() { server.on("GET", "/hello", StandInReply::text("hi")); }

    ClientSettings through_proxy(std::string no_proxy = "") {
        ClientSettings s;
        s.extra_ca_file = pki.ca_file;
        ProxyConfig config;
        config.https = ProxySetting{"HTTPS_PROXY", proxy.url()};
        config.http = ProxySetting{"HTTP_PROXY", proxy.url()};
        config.no_proxy = parse_no_proxy(no_proxy);
        s.proxy = config;
        // Names the test points at loopback itself, for requests that go direct.
        s.resolve = {{"upstream.test", "127.0.0.1"}};
        return s;
    }
    std::string upstream(std::string_view host = "upstream.test") const {
        return "https://" + std::string(host) + ":" + std::to_string(server.port()) + "/hello";
    }
};

TEST_F(ProxyTest, AnHttpsRequestGoesThroughTheProxysTunnel) {
    Client client = make_client(through_proxy());
    for (int i = 0; i < 2; ++i) {
        Fetched f = fetch(client, get(upstream()));
        ASSERT_FALSE(f.error) << f.error->text();
        EXPECT_EQ(f.body, "hi");
    }
    // One tunnel for both requests, to the name (the client never looked it up).
    auto log = proxy.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "CONNECT");
    EXPECT_EQ(log[0].target, "upstream.test:" + std::to_string(server.port()));
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(*server.requests()[0].header("host"), "upstream.test:" + std::to_string(server.port()));
}

TEST_F(ProxyTest, ProxyCredentialsGoOnlyToTheProxy) {
    ClientSettings s = through_proxy();
    s.proxy->https->value = "http://alice:secret@127.0.0.1:" + std::to_string(proxy.port());
    Client client = make_client(s);
    ASSERT_FALSE(fetch(client, get(upstream())).error);
    auto log = proxy.log();
    ASSERT_EQ(log.size(), 1u);
    const std::string* auth = find_header(log[0].headers, "proxy-authorization");
    ASSERT_TRUE(auth);
    EXPECT_EQ(*auth, "Basic YWxpY2U6c2VjcmV0");
    EXPECT_EQ(server.requests()[0].header("proxy-authorization"), nullptr);
}

TEST_F(ProxyTest, NoProxyMatchesAndLoopbackGoDirect) {
    Client client = make_client(through_proxy("upstream.test"));
    for (const std::string& url : {upstream(), upstream("127.0.0.1"), upstream("localhost")}) {
        Fetched f = fetch(client, get(url));
        ASSERT_FALSE(f.error) << url << ": " << f.error->text();
    }
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_TRUE(proxy.log().empty());
}

TEST_F(ProxyTest, ARefusedTunnelIsTheProxyRefusedError) {
    proxy.refuse_with(403);
    Fetched f = fetch(make_client(through_proxy()), get(upstream()));
    ASSERT_TRUE(f.error);
    EXPECT_EQ(f.error->kind, ClientErrorKind::ProxyRefused);
    EXPECT_NE(f.error->text().find("403"), std::string::npos) << f.error->text();
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ProxyTest, PlainRequestsGoToThePlainProxyInAbsoluteForm) {
    HttpStandIn plain;
    plain.on("GET", "/p", StandInReply::text("plain"));
    const std::string url = "http://plain.test:" + std::to_string(plain.port()) + "/p?x=1";
    Fetched f = fetch(make_client(through_proxy()), get(url));
    ASSERT_FALSE(f.error) << f.error->text();
    EXPECT_EQ(f.body, "plain");
    ASSERT_EQ(proxy.log().size(), 1u);
    EXPECT_EQ(proxy.log()[0].method, "GET");
    EXPECT_EQ(proxy.log()[0].target, url);
    ASSERT_EQ(plain.requests().size(), 1u);
    EXPECT_EQ(plain.requests()[0].path, "/p");
}

TEST_F(ProxyTest, AnUnusableProxySettingFailsTheRequestsThatNeedIt) {
    ClientSettings s = through_proxy();
    s.proxy->https->value = "socks5://127.0.0.1:1080";
    Client client = make_client(s);
    Fetched f = fetch(client, get(upstream()));
    ASSERT_TRUE(f.error);
    EXPECT_EQ(f.error->kind, ClientErrorKind::InvalidRequest);
    EXPECT_NE(f.error->text().find("HTTPS_PROXY"), std::string::npos) << f.error->text();
    // Loopback never needed it.
    EXPECT_FALSE(fetch(client, get(upstream("127.0.0.1"))).error);
}

}  // namespace
}  // namespace strell_core::http::test
