#pragma once
// Certificates for TLS tests, made at test time with OpenSSL's API (P-256
// keys): a test CA, a server certificate it signed for 127.0.0.1, localhost
// and any further names, one for a wrong host name, one that has expired, and
// one signed by a second CA that nobody trusts. Written as PEM files.

#include <filesystem>
#include <string>
#include <vector>

namespace strell_test_support {

struct CertFiles {
    std::string cert_file;
    std::string key_file;
};

struct TestPki {
    // The CA clients are told to trust.
    std::string ca_file;
    // Valid for 127.0.0.1, ::1, localhost and the extra names.
    CertFiles server;
    // Valid, signed by the CA, but only for "wrong.invalid".
    CertFiles wrong_host;
    // Right names, signed by the CA, expired yesterday.
    CertFiles expired;
    // Right names, signed by a CA the clients don't know.
    CertFiles unknown_ca;
};

// Throws std::runtime_error when OpenSSL fails.
TestPki make_test_pki(const std::filesystem::path& dir, const std::vector<std::string>& extra_names = {});

}  // namespace strell_test_support
