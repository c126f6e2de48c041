// TLS of the client against the stand-in, with certificates made for the test:
// the right one is accepted, every wrong one refused with its reason.

#include "tests/core/http/harness.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_certs.hpp"

namespace strell_core::http::test {
namespace {

using strell_test_support::CertFiles;
using strell_test_support::HttpStandIn;
using strell_test_support::StandInOptions;
using strell_test_support::StandInReply;
using strell_test_support::TempDir;
using strell_test_support::TestPki;

class TlsTest : public HttpClientTest {
protected:
    TempDir dir{"strell-tls"};
    TestPki pki = strell_test_support::make_test_pki(dir.path());

    ClientSettings trusting_test_ca() {
        ClientSettings s;
        s.extra_ca_file = pki.ca_file;
        return s;
    }
};

struct TlsCase {
    const char* name;
    CertFiles TestPki::*cert;
    const char* host;
    // Empty: accepted.
    const char* refusal;
};

TEST_F(TlsTest, ServerCertificatesAreCheckedAgainstTheTestCaAndTheHost) {
    const TlsCase cases[] = {
        {"right certificate by address", &TestPki::server, "127.0.0.1", ""},
        {"right certificate by name", &TestPki::server, "localhost", ""},
        {"wrong host name", &TestPki::wrong_host, "localhost", "hostname mismatch"},
        {"wrong host address", &TestPki::wrong_host, "127.0.0.1", "IP address mismatch"},
        {"unknown CA", &TestPki::unknown_ca, "localhost", "unable to get local issuer certificate"},
        {"expired", &TestPki::expired, "localhost", "certificate has expired"},
    };
    Client client = make_client(trusting_test_ca());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CertFiles& files = pki.*c.cert;
        HttpStandIn server(StandInOptions{files.cert_file, files.key_file});
        server.on("GET", "/hello", StandInReply::text("hi"));
        Fetched f = fetch(client, get(server.base_url(c.host) + "/hello"));
        if (std::string_view(c.refusal).empty()) {
            ASSERT_FALSE(f.error) << f.error->text();
            EXPECT_EQ(f.status, 200u);
            EXPECT_EQ(f.body, "hi");
        } else {
            ASSERT_TRUE(f.error);
            EXPECT_EQ(f.error->kind, ClientErrorKind::Tls);
            EXPECT_NE(f.error->text().find(c.refusal), std::string::npos) << f.error->text();
            EXPECT_TRUE(server.requests().empty());
        }
    }
}

TEST_F(TlsTest, WithoutTheTestCaTheSystemStoreRefusesTheServer) {
    HttpStandIn server(StandInOptions{pki.server.cert_file, pki.server.key_file});
    server.on("GET", "/hello", StandInReply::text("hi"));
    Fetched f = fetch(make_client(), get(server.base_url() + "/hello"));
    ASSERT_TRUE(f.error);
    EXPECT_EQ(f.error->kind, ClientErrorKind::Tls);
    EXPECT_NE(f.error->text().find("certificate verify failed"), std::string::npos) << f.error->text();
}

TEST_F(TlsTest, AMissingCaFileIsRefusedWhenTheClientIsBuilt) {
    ClientSettings s;
    s.extra_ca_file = (dir / "missing.crt").string();
    auto c = Client::create(s);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, ClientErrorKind::Tls);
    EXPECT_NE(c.error().text().find("missing.crt"), std::string::npos);
}

TEST_F(TlsTest, TlsConnectionsArePooledToo) {
    HttpStandIn server(StandInOptions{pki.server.cert_file, pki.server.key_file});
    server.on("GET", "/n", StandInReply::text("n"));
    Client client = make_client(trusting_test_ca());
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(fetch(client, get(server.base_url() + "/n")).error);
    EXPECT_EQ(server.connections_accepted(), 1u);
}

}  // namespace
}  // namespace strell_core::http::test
