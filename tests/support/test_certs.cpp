/*
 * Builds a throwaway certificate authority and the server certificates it vouches for, in memory,
 * then writes them as PEM files. Certificates of both kinds come from one builder, which makes a
 * CA or a server certificate depending on whether alternative names are given. A CA has to exist
 * before the certificates under it, because signing takes its name and private key from memory.
 * The CA keys are not written out, so the files are enough to run servers and verify them, but not
 * to sign anything further.
 */
#include "tests/support/test_certs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace strell_test_support {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

Key new_key() {
    Key k(EVP_EC_gen("P-256"));
    check(k != nullptr, "EVP_EC_gen");
    return k;
}

// The context tells OpenSSL which certificate is the subject and which the issuer; "hash" needs
// it, being computed from the subject's public key, so that key must be set beforehand.
// X509_add_ext stores a copy, hence the free; -1 appends.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "X509V3_EXT_conf_nid");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Valid from `from_days` to `to_days` relative to now. A CA when `san` is empty.
Cert make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, const std::string& san,
               long from_days, long to_days, long serial) {
    Cert c(X509_new());
    check(c != nullptr, "X509_new");
    // The version field counts from zero: 2 means X.509 v3, the version that has extensions.
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
    // Days become seconds: -1 and 2 give a certificate valid since yesterday and for two more
    // days, so small clock differences don't matter.
    X509_gmtime_adj(X509_getm_notBefore(c.get()), from_days * 86400);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), to_days * 86400);
    X509_set_pubkey(c.get(), key);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Without an issuer the certificate names itself as issuer, and below it is signed with its
    // own key.
    X509* signer = issuer ? issuer : c.get();
    X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
    if (san.empty()) {
        add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(c.get(), signer, NID_ext_key_usage, "serverAuth");
        add_ext(c.get(), signer, NID_subject_alt_name, san);
    }
    add_ext(c.get(), signer, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature's length, or 0 on failure.
    check(X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
    return c;
}

void write_cert(const std::filesystem::path& p, X509* cert) {
    FILE* f = std::fopen(p.c_str(), "w");
    check(f != nullptr, "open certificate file");
    bool ok = PEM_write_X509(f, cert) == 1;
    // Closed before the result is checked, since the check may throw and would leave the file
    // open.
    std::fclose(f);
    check(ok, "PEM_write_X509");
}

void write_key(const std::filesystem::path& p, EVP_PKEY* key) {
    FILE* f = std::fopen(p.c_str(), "w");
    check(f != nullptr, "open key file");
    // No cipher and no passphrase: a server can load the key without being asked for a password.
    bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    check(ok, "PEM_write_PrivateKey");
}

CertFiles write_pair(const std::filesystem::path& dir, const std::string& stem, X509* cert, EVP_PKEY* key) {
    CertFiles out{(dir / (stem + ".crt")).string(), (dir / (stem + ".key")).string()};
    write_cert(out.cert_file, cert);
    write_key(out.key_file, key);
    return out;
}

}  // namespace

TestPki make_test_pki(const std::filesystem::path& dir, const std::vector<std::string>& extra_names) {
    std::filesystem::create_directories(dir);
    std::string san = "IP:127.0.0.1,IP:::1,DNS:localhost";
    // One extra name "a.test" makes the list end in "DNS:localhost,DNS:a.test".
    for (const auto& n : extra_names) san += ",DNS:" + n;

    Key ca_key = new_key();
    Cert ca = make_cert(ca_key.get(), "Strell Test CA", nullptr, nullptr, "", -1, 2, 1);
    Key other_key = new_key();
    // This CA's certificate stays in memory, so a client has no file from which it could learn to
    // trust it.
    Cert other = make_cert(other_key.get(), "Strell Unknown CA", nullptr, nullptr, "", -1, 2, 2);

    TestPki pki;
    pki.ca_file = (dir / "ca.crt").string();
    write_cert(pki.ca_file, ca.get());

    Key k1 = new_key();
    Cert server = make_cert(k1.get(), "localhost", ca.get(), ca_key.get(), san, -1, 2, 10);
    pki.server = write_pair(dir, "server", server.get(), k1.get());

    Key k2 = new_key();
    Cert wrong = make_cert(k2.get(), "wrong.invalid", ca.get(), ca_key.get(), "DNS:wrong.invalid", -1, 2, 11);
    pki.wrong_host = write_pair(dir, "wrong-host", wrong.get(), k2.get());

    Key k3 = new_key();
    // The window runs from three days ago to yesterday; names and signer match the good server,
    // leaving the dates as the reason to reject it.
    Cert expired = make_cert(k3.get(), "localhost", ca.get(), ca_key.get(), san, -3, -1, 12);
    pki.expired = write_pair(dir, "expired", expired.get(), k3.get());

    Key k4 = new_key();
    Cert stranger = make_cert(k4.get(), "localhost", other.get(), other_key.get(), san, -1, 2, 13);
    pki.unknown_ca = write_pair(dir, "unknown-ca", stranger.get(), k4.get());
    return pki;
}

}  // namespace strell_test_support
