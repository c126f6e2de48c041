// Peers' membership credentials, signed here by the openssl command with keys
// made for the test, so the check never verifies against its own signer.

#include "core/control/credential.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/log/capture.hpp"
#include "tests/support/base64url.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace cr = strell_core::credential;
using strell_core::log::Capture;
using strell_core::log::Level;
using strell_test_support::b64url;
using strell_test_support::read_text;
using strell_test_support::TempDir;
using strell_test_support::write_text;

// Runs one shell command with its stderr discarded, and reports the command itself when it exits
// non-zero. ASSERT_EQ needs a void function and returns from sh alone, so the caller carries on
// after a failure. Callers paste paths in without quotes, so these must hold no spaces or shell
// characters.
void sh(const std::string& command) {
    ASSERT_EQ(std::system((command + " 2>/dev/null").c_str()), 0) << command;
}

// The DER signature (SEQUENCE of two INTEGERs) as the r‖s of a token, each
// `width` bytes.
std::string der_to_raw(const std::string& der, std::size_t width) {
    // SEQUENCE tag, then a short length or (P-384) 0x81 and one length byte.
    std::size_t i = (static_cast<unsigned char>(der.at(1)) & 0x80) ? 3 : 2;
    std::string raw;
    // At the top of each round i stands on an INTEGER's tag: its length is at i + 1 and its bytes
    // start at i + 2.
    for (int n = 0; n < 2; ++n) {
        const std::size_t len = static_cast<unsigned char>(der.at(i + 1));
        std::string v = der.substr(i + 2, len);
        while (v.size() > width && v.front() == '\0') v.erase(0, 1);
        // A DER INTEGER has no fixed size. With width 32, a 33-byte value has lost its leading
        // zero by now and a 31-byte one gets a zero in front, so both halves come out at 32 bytes.
        // A value still longer than width would make the unsigned subtraction wrap.
        raw += std::string(width - v.size(), '\0') + v;
        i += 2 + len;
    }
    return raw;
}

struct Keys {
    // Must stay the first member, because the initializers of the two paths below already call
    // dir.path().
    TempDir dir{"credential"};
    std::filesystem::path p256 = dir.path() / "p256.pem";
    std::filesystem::path p384 = dir.path() / "p384.pem";
    std::string p256_public, p256_cert, p384_public, rsa_public;

    // Makes the key files and reads their public halves into strings. Each private key has to be
    // written before the commands that derive from it.
    Keys() {
        const std::string d = dir.path().string();
        sh("openssl ecparam -name prime256v1 -genkey -noout -out " + p256.string());
        sh("openssl ec -in " + p256.string() + " -pubout -out " + d + "/p256.pub");
        // Self-signed over the same P-256 key, so a token signed with p256.pem also has to verify
        // through the certificate.
        sh("openssl req -new -x509 -key " + p256.string() + " -subj /CN=org -days 1 -out " + d + "/p256.crt");
        sh("openssl ecparam -name secp384r1 -genkey -noout -out " + p384.string());
        sh("openssl ec -in " + p384.string() + " -pubout -out " + d + "/p384.pub");
        // Serves just as a key of the wrong type; no token is signed with it.
        sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + d + "/rsa.pem");
        sh("openssl pkey -in " + d + "/rsa.pem -pubout -out " + d + "/rsa.pub");
        p256_public = read_text(d + "/p256.pub");
        p256_cert = read_text(d + "/p256.crt");
        p384_public = read_text(d + "/p384.pub");
        rsa_public = read_text(d + "/rsa.pub");
    }

    // header.claims.signature, signed by `key` with ECDSA over SHA-256.
    std::string token(const std::string& header, const std::string& claims, const std::filesystem::path& key) {
        // The signature covers the two encoded parts and the dot between them, not the JSON, so
        // the very same text has to be signed and returned.
        const std::string input = b64url(header) + "." + b64url(claims);
        // Both input and sig are overwritten by every call, so two calls on one Keys must not
        // overlap.
        write_text(dir.path() / "input", input);
        sh("openssl dgst -sha256 -sign " + key.string() + " -out " + (dir.path() / "sig").string() + " " +
           (dir.path() / "input").string());
        // The width follows from the path: 48 bytes for p384, 32 for any other file. A further
        // P-256 key from elsewhere therefore works, another P-384 file would not.
        const std::size_t width = key == p384 ? 48 : 32;
        return input + "." + b64url(der_to_raw(read_text(dir.path() / "sig"), width));
    }
};

// The time handed to every check, so results don't depend on the machine's clock. The default iat
// of 1700000000 lies before it and the literal exp of 1900000000 after it.
constexpr std::int64_t kNow = 1'800'000'000;

// Pastes the values in without escaping, so they must not contain quotes or backslashes. The
// defaults give a header that the set below accepts.
std::string header(std::string_view alg = "ES256", std::string_view typ = "vexel-device-membership+jwt",
                   std::string_view kid = "k1") {
    return R"({"alg":")" + std::string(alg) + R"(","typ":")" + std::string(typ) + R"(","kid":")" + std::string(kid) +
           R"("})";
}

// aud is pasted as raw JSON, so a string brings its own quotes and an array is possible too; iat
// is pasted as a bare number. extra follows the closing quote of owner and must start with a
// comma, as in ,"nbf":9999999999.
std::string claims(std::int64_t exp = kNow + 3600, std::string extra = "", std::string aud = R"("peers")",
                   std::string owner = "org-1", std::string iat = "1700000000") {
    return R"({"sub":"d2","iss":"control","aud":)" + aud + R"(,"exp":)" + std::to_string(exp) + R"(,"iat":)" + iat +
           R"(,"jti":"j1","owner":")" + owner + "\"" + extra + "}";
}

class Credential : public ::testing::Test {
protected:
    // The keys are made once and shared by all tests of the suite, which saves running openssl
    // again for each. Tests may sign with them but must not change them.
    static void SetUpTestSuite() { keys = new Keys(); }
    static void TearDownTestSuite() { delete keys; }
    static Keys* keys;

    // k1 and kcert hold the same P-256 key, once as a public key and once as a certificate. k384
    // is labelled ES256 although its curve is P-384. Passing std::nullopt gives the same keys
    // without an owner.
    cr::VerificationKeySet set(std::optional<std::string> owner = "org-1") {
        return cr::load_verification_keys(std::move(owner), "control", "peers",
                                          {{"k1", "ES256", keys->p256_public},
                                           {"k384", "ES256", keys->p384_public},
                                           {"kcert", "ES256", keys->p256_cert}});
    }
};
// Null until SetUpTestSuite has run, so nothing may use it during static initialization.
Keys* Credential::keys = nullptr;

// Every row is signed with a real key, so a refusal comes from the rule the row breaks and not
// from a bad signature. Rows differ from the valid one in the point they name.
TEST_F(Credential, ChecksEveryRuleOfTheToken) {
    struct Case {
        std::string name;
        std::string header;
        std::string claims;
        bool accepted;
        // Rows may leave this out; the text p384 selects the other key and anything else means
        // p256.
        std::string key = "p256";
    };
    // The pairs mark the limits: exp may lie 60 s back but not 61, and iat 5 passes where iat 0
    // fails. An nbf far in the future is accepted, so it is not enforced. A second owner is
    // refused even though both values agree.
    const std::vector<Case> cases{
        {"valid", header(), claims(), true},
        {"expired 60 s ago", header(), claims(kNow - 60), true},
        {"expired 61 s ago", header(), claims(kNow - 61), false},
        {"not yet valid", header(), claims(kNow + 60, R"(,"nbf":9999999999)"), true},
        {"unknown members", R"({"alg":"ES256","typ":"vexel-device-membership+jwt","kid":"k1","x":1})",
         claims(kNow + 60, R"(,"extra":[1,2])"), true},
        {"certificate key", header("ES256", "vexel-device-membership+jwt", "kcert"), claims(), true},
        {"typ JWT", header("ES256", "JWT"), claims(), false},
        {"typ upper case", header("ES256", "VEXEL-DEVICE-MEMBERSHIP+JWT"), claims(), false},
        {"no typ", R"({"alg":"ES256","kid":"k1"})", claims(), false},
        {"no kid", R"({"alg":"ES256","typ":"vexel-device-membership+jwt"})", claims(), false},
        {"alg ES384", header("ES384"), claims(), false},
        {"alg HS256", header("HS256"), claims(), false},
        {"alg unknown", header("XX1"), claims(), false},
        {"unknown kid", header("ES256", "vexel-device-membership+jwt", "k9"), claims(), false},
        {"P-384 key", header("ES256", "vexel-device-membership+jwt", "k384"), claims(), false, "p384"},
        {"iss in an array", header(), R"({"sub":"d2","iss":["x","control"],"aud":"peers","exp":)" +
                                          std::to_string(kNow + 10) + R"(,"iat":5,"jti":"j","owner":"org-1"})",
         true},
        {"aud array without ours", header(), claims(kNow + 10, "", R"(["other","more"])"), false},
        {"aud array with ours", header(), claims(kNow + 10, "", R"(["other","peers"])"), true},
        {"owner in other case", header(), claims(kNow + 10, "", R"("peers")", "ORG-1"), false},
        {"iat 0", header(), claims(kNow + 10, "", R"("peers")", "org-1", "0"), false},
        {"no aud", header(), R"({"sub":"d2","iss":"control","exp":1900000000,"iat":5,"jti":"j","owner":"org-1"})",
         false},
        {"no owner", header(), R"({"sub":"d2","iss":"control","aud":"peers","exp":1900000000,"iat":5,"jti":"j"})",
         false},
        {"no iat", header(), R"({"sub":"d2","iss":"control","aud":"peers","exp":1900000000,"jti":"j","owner":"org-1"})",
         false},
        {"empty sub", header(), R"({"sub":"","iss":"control","aud":"peers","exp":1900000000,"iat":5,"jti":"j","owner":"org-1"})",
         false},
        {"empty jti", header(), R"({"sub":"d","iss":"control","aud":"peers","exp":1900000000,"iat":5,"jti":"","owner":"org-1"})",
         false},
        {"repeated owner", header(), claims(kNow + 10, R"(,"owner":"org-1")"), false},
    };
    const auto keyset = set();
    for (const auto& c : cases) {
        // The P-384 row is signed by the key its kid names, so its refusal is not a mismatch of
        // keys.
        const auto& key = c.key == "p384" ? keys->p384 : keys->p256;
        const std::string token = keys->token(c.header, c.claims, key);
        EXPECT_EQ(cr::verify_membership_credential(keyset, token, kNow), c.accepted) << c.name;
    }
}

TEST_F(Credential, RefusesBrokenTextsForeignSignaturesAndSetsWithoutOwner) {
    const auto keyset = set();
    const std::string good = keys->token(header(), claims(), keys->p256);
    // Stops the test here if the good token fails, since the broken texts below are derived from
    // it and their refusal would then prove nothing.
    ASSERT_TRUE(cr::verify_membership_credential(keyset, good, kNow));
    EXPECT_TRUE(cr::verify_membership_credential(keyset, good, kNow)) << "the same credential again";

    // Signed by another P-256 key than the set's k1.
    TempDir other{"other-key"};
    sh("openssl ecparam -name prime256v1 -genkey -noout -out " + (other.path() / "k.pem").string());
    // The header still says k1, so the key is found and it is the signature that doesn't match.
    EXPECT_FALSE(cr::verify_membership_credential(keyset, keys->token(header(), claims(), other.path() / "k.pem"), kNow));

    const auto dot = good.rfind('.');
    std::string flipped = good;
    // Picks a character near the start of the signature and swaps it for another of the same
    // alphabet, so the text still decodes but r differs. The last character would not do: 64 bytes
    // take 86 characters, and some bits of the last one carry no data.
    flipped[dot + 5] = flipped[dot + 5] == 'A' ? 'B' : 'A';
    // Other claims under the signature of the first.
    const std::string claims_changed =
        good.substr(0, good.find('.') + 1) + b64url(claims(kNow + 7200)) + good.substr(dot);
    // Covers missing parts, extra characters at either end, and two well-formed tokens whose
    // signature no longer fits.
    for (const std::string& bad : {std::string(""), std::string("a.b"), good.substr(0, dot), flipped,
                                   good + "x", "x" + good, std::string("..."), claims_changed}) {
        EXPECT_FALSE(cr::verify_membership_credential(keyset, bad, kNow)) << bad;
    }

    // The token and keys are the ones accepted above; the missing owner alone turns the answer to
    // false.
    EXPECT_FALSE(cr::verify_membership_credential(set(std::nullopt), good, kNow)) << "no owner";
    EXPECT_FALSE(cr::verify_membership_credential(cr::VerificationKeySet{}, good, kNow)) << "the empty set";
    auto keyless = set();
    // Leaves owner, issuer and audience in place, so the empty key list is the one thing missing.
    keyless.keys.clear();
    EXPECT_FALSE(cr::verify_membership_credential(keyless, good, kNow));
}

TEST_F(Credential, LoadingSkipsKeysThatCannotServeWithAWarning) {
    // Has to exist before the keys are loaded, or their warnings would be missed.
    Capture logs{"strell_core::credential"};
    const auto s = cr::load_verification_keys(
        "org-1", "control", "peers",
        {{"lower", "es256", keys->p256_public},
         {"384", "ES384", keys->p256_public},
         {"rsa", "ES256", keys->rsa_public},
         {"junk", "ES256", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"},
         {"k1", "ES256", keys->p384_public},
         {"k1", "ES256", keys->p256_public}});
    // Six entries go in: four are skipped, and the two named k1 share one place.
    EXPECT_EQ(s.keys.size(), 1u);
    EXPECT_TRUE(logs.contains(Level::Warn, "skipping verification key with unexpected algorithm",
                              {{"kid", "lower"}, {"algorithm", "es256"}}));
    // This entry holds a usable P-256 key, so the algorithm name alone rules it out.
    EXPECT_TRUE(logs.contains(Level::Warn, "skipping verification key with unexpected algorithm",
                              {{"kid", "384"}, {"algorithm", "ES384"}}));
    // A well-formed RSA key gets the same warning as the junk text: under ES256 neither yields a
    // usable key.
    EXPECT_TRUE(logs.contains(Level::Warn, "skipping unparseable verification key", {{"kid", "rsa"}}));
    EXPECT_TRUE(logs.contains(Level::Warn, "skipping unparseable verification key", {{"kid", "junk"}}));
    // The later k1 replaced the earlier (P-384) one.
    EXPECT_TRUE(cr::verify_membership_credential(s, keys->token(header(), claims(), keys->p256), kNow));
    // Loading verification keys leaves the device's own credential unset.
    EXPECT_FALSE(s.own_credential);
}

}  // namespace
