// TLS of the client against the stand-in, with certificates made for the test:
// the right one is accepted, every wrong one refused with its reason.

#include "tests/core/http/harness.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_certs.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <optional>

namespace strell_core::http::test {
namespace {

using strell_test_support::CertFiles;
using strell_test_support::HttpStandIn;
using strell_test_support::ScopedEnv;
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
    // The system's own store, whichever form it is read in.
    ScopedEnv folder_env(X509_get_default_cert_dir_env(), std::nullopt);
    ScopedEnv bundle_env(X509_get_default_cert_file_env(), std::nullopt);
    HttpStandIn server(StandInOptions{pki.server.cert_file, pki.server.key_file});
    server.on("GET", "/hello", StandInReply::text("hi"));
    Fetched f = fetch(make_client(), get(server.base_url() + "/hello"));
    ASSERT_TRUE(f.error);
    EXPECT_EQ(f.error->kind, ClientErrorKind::Tls);
    EXPECT_NE(f.error->text().find("certificate verify failed"), std::string::npos) << f.error->text();
}

// Writes a copy of a certificate into a folder under its subject hash, as a
// folder OpenSSL looks issuers up in holds it.
void add_hashed(const std::filesystem::path& folder, const std::string& cert_file) {
    FILE* f = std::fopen(cert_file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(cert, nullptr);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
    X509_free(cert);
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(cert_file, folder / name);
}

// A folder or a bundle of one's own named in OpenSSL's variables is trusted
// beside the system's store, whatever form that store is read in.
TEST_F(TlsTest, ACaFolderOrBundleNamedInTheEnvironmentIsTrusted) {
    const std::filesystem::path with_ca = dir / "with-ca", without_ca = dir / "without-ca";
    add_hashed(with_ca, pki.ca_file);
    add_hashed(without_ca, pki.server.cert_file);
    struct StoreCase {
        const char* name;
        std::optional<std::string> folder, bundle;
    };
    const StoreCase cases[] = {
        {"folder of hashed names", with_ca.string(), std::nullopt},
        {"bundle beside a folder of hashed names", without_ca.string(), pki.ca_file},
        {"bundle alone", std::nullopt, pki.ca_file},
    };
    HttpStandIn server(StandInOptions{pki.server.cert_file, pki.server.key_file});
    server.on("GET", "/hello", StandInReply::text("hi"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv folder_env(X509_get_default_cert_dir_env(), c.folder);
        ScopedEnv bundle_env(X509_get_default_cert_file_env(), c.bundle);
        Fetched f = fetch(make_client(), get(server.base_url() + "/hello"));
        ASSERT_FALSE(f.error) << f.error->text();
        EXPECT_EQ(f.body, "hi");
    }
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
