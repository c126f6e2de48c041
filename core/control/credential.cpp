/*
 * Decides whether a peer's token proves membership, using keys parsed beforehand into a set. The
 * token is cut at its last two dots, its header picks a key by kid, the signature is checked over
 * the text as received, and only then are the claims decoded and compared with the set's owner,
 * issuer and audience. Header and claim lookups each gather repeated names in a flag, and a token
 * that repeats a name looked up there is refused. OpenSSL's error queue is emptied after failures
 * so that one check leaves nothing behind for the next.
 */
#include "core/control/credential.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cmath>
#include <cstring>
#include <ctime>

#include "core/json/node.hpp"
#include "core/log/log.hpp"

namespace strell_core::credential {

namespace {

constexpr std::string_view kTarget = "strell_core::credential";

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string openssl_error(std::string_view what) {
    std::string text(what);
    unsigned long code = ERR_get_error();
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    ERR_clear_error();
    return text;
}

// Base64url without padding, as tokens carry it; anything else is none.
std::optional<std::string> base64url_decode(std::string_view in) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    // Four characters carry three bytes, so two or three left over give one or two bytes, while a
    // single one holds 6 bits and can't make any.
    if (in.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(in.size() * 3 / 4);
    // "TWE" is 19, 22, 4: its 18 bits give 'M' and 'a' and leave 00, so it decodes; "TWF" gives
    // the same two bytes but leaves 01 and is refused below.
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        const int v = value(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Leftover bits must be zero, so one text has one meaning.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

// The last match is returned, and `repeated` is only ever raised, so one flag can gather several
// lookups and be tested once. The pointer leads into `object`, which must outlive it.
const json::Node* member(const json::Node& object, std::string_view name, bool& repeated) {
    const json::Node* found = nullptr;
    for (const auto& m : object.members) {
        if (m.key != name) continue;
        if (found) repeated = true;
        found = &m.value;
    }
    return found;
}

std::optional<json::Node> object_of(std::string_view encoded) {
    auto text = base64url_decode(encoded);
    if (!text) return std::nullopt;
    auto doc = json::parse_document(*text);
    if (!doc || doc->root.kind != json::Node::Kind::Object) return std::nullopt;
    return std::move(doc->root);
}

const std::string* string_member(const json::Node& object, std::string_view name, bool& repeated) {
    const json::Node* n = member(object, name, repeated);
    if (!n || n->kind != json::Node::Kind::String) return nullptr;
    return &n->string;
}

// A string equal to `want`, or an array of strings holding it.
bool names(const json::Node* n, std::string_view want) {
    if (!n) return false;
    if (n->kind == json::Node::Kind::String) return n->string == want;
    if (n->kind != json::Node::Kind::Array) return false;
    // No early return on a match: a later item that isn't a string still refuses the whole list,
    // and an empty list holds nothing.
    bool held = false;
    for (const auto& item : n->items) {
        if (item.kind != json::Node::Kind::String) return false;  // not a list of names
        if (item.string == want) held = true;
    }
    return held;
}

// A NumericDate: any JSON number, whole or not.
std::optional<double> numeric_date(const json::Node* n) {
    if (!n) return std::nullopt;
    switch (n->kind) {
        case json::Node::Kind::UInt: return static_cast<double>(n->uint);
        case json::Node::Kind::Int: return static_cast<double>(n->sint);
        case json::Node::Kind::Double: return std::isfinite(n->real) ? std::optional<double>(n->real) : std::nullopt;
        default: return std::nullopt;
    }
}

// Knowing a name here doesn't mean accepting it: verify_membership_credential refuses every
// algorithm but ES256 before it checks the signature.
bool known_algorithm(std::string_view alg) {
    static constexpr std::string_view kKnown[] = {"HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
                                                  "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};
    for (auto k : kKnown)
        if (k == alg) return true;
    return false;
}

// Needs set.owner to have a value, since it is dereferenced at the end;
// verify_membership_credential returns early without one.
bool check_claims(const VerificationKeySet& set, const json::Node& claims, std::int64_t now) {
    bool repeated = false;
    const json::Node* exp = member(claims, "exp", repeated);
    const json::Node* iss = member(claims, "iss", repeated);
    const json::Node* aud = member(claims, "aud", repeated);
    const std::string* sub = string_member(claims, "sub", repeated);
    const json::Node* iat = member(claims, "iat", repeated);
    const std::string* jti = string_member(claims, "jti", repeated);
    const std::string* owner = string_member(claims, "owner", repeated);
    if (repeated) return false;

    const auto expires = numeric_date(exp);
    if (!expires || !sub) return false;
    // With `now` at 1000, an expiry of 940 still passes and 939 doesn't.
    if (*expires < static_cast<double>(now - kCredentialLeewaySecs)) return false;
    if (!names(iss, set.issuer) || !names(aud, set.audience)) return false;

    if (sub->empty()) return false;
    // Stricter than exp: the issue time must have been read as an unsigned whole number and must
    // not be 0.
    if (!iat || iat->kind != json::Node::Kind::UInt || iat->uint == 0) return false;
    if (!jti || jti->empty()) return false;
    return owner && *owner == *set.owner;
}

}  // namespace

struct DecodingKey::Key {
    Pkey pkey;
};

// The public-key form is tried first, then the certificate. Each attempt opens its own BIO because
// a read uses it up, and the BIO only views `pem`, which must stay in place until the read is
// over.
Expected<DecodingKey, std::string> DecodingKey::from_ec_pem(std::string_view pem) {
    auto read = [&](bool certificate) -> Pkey {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                      &BIO_free);
        if (!bio) return nullptr;
        if (!certificate) return Pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
        std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                         &X509_free);
        // X509_get_pubkey hands out a reference of its own, so the key stays valid after the
        // certificate is freed.
        return cert ? Pkey(X509_get_pubkey(cert.get())) : nullptr;
    };
    Pkey key = read(false);
    if (!key) {
        // Cleared so that the message below tells of the certificate attempt, not of the first
        // one.
        ERR_clear_error();
        key = read(true);
    }
    if (!key) return unexpected(openssl_error("no public key or certificate in the PEM text"));
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return unexpected(std::string("not an elliptic-curve key"));
    auto held = std::make_shared<Key>();
    held->pkey = std::move(key);
    return DecodingKey(std::move(held));
}

bool DecodingKey::verify_es256(std::string_view signed_text, std::string_view signature) const {
    EVP_PKEY* pkey = key_->pkey.get();
    char group[64] = {};
    size_t group_len = 0;
    if (!EVP_PKEY_get_utf8_string_param(pkey, "group", group, sizeof group, &group_len)) {
        ERR_clear_error();
        return false;
    }
    if (std::string_view(group, group_len) != "prime256v1" && std::string_view(group, group_len) != "P-256")
        return false;
    // r and s take 32 bytes each on P-256; this check also keeps the two fixed-size reads below
    // within the signature.
    if (signature.size() != 64) return false;

    // The token carries r‖s; OpenSSL verifies the DER form.
    const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), &ECDSA_SIG_free);
    BIGNUM* r = BN_bin2bn(raw, 32, nullptr);
    BIGNUM* s = BN_bin2bn(raw + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes over r and s only when it succeeds; until then they are this function's
    // to free, and BN_free accepts null.
    if (!sig || !r || !s || !ECDSA_SIG_set0(sig.get(), r, s)) {
        BN_free(r);
        BN_free(s);
        ERR_clear_error();
        return false;
    }
    unsigned char* der = nullptr;
    const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
    if (der_len <= 0) {
        ERR_clear_error();
        return false;
    }
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(der, [](unsigned char* p) { OPENSSL_free(p); });

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // EVP_DigestVerify gives 0 for a mismatch and can give a negative value for other errors, so
    // only 1 counts as valid.
    const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
                    EVP_DigestVerify(ctx.get(), der, static_cast<size_t>(der_len),
                                     reinterpret_cast<const unsigned char*>(signed_text.data()),
                                     signed_text.size()) == 1;
    ERR_clear_error();
    return ok;
}

VerificationKeySet load_verification_keys(std::optional<std::string> owner, std::string issuer,
                                          std::string audience, const std::vector<VerificationKey>& keys) {
    VerificationKeySet set;
    set.owner = std::move(owner);
    set.issuer = std::move(issuer);
    set.audience = std::move(audience);
    for (const auto& k : keys) {
        if (k.algorithm != "ES256") {
            LOG_WARN(kTarget, "skipping verification key with unexpected algorithm", {"kid", k.kid},
                     {"algorithm", k.algorithm});
            continue;
        }
        auto key = DecodingKey::from_ec_pem(k.public_key_pem);
        if (!key) {
            LOG_WARN(kTarget, "skipping unparseable verification key", {"kid", k.kid}, {"error", key.error()});
            continue;
        }
        // Reached only by usable keys, so a skipped element never displaces an earlier one with
        // the same kid.
        set.keys.insert_or_assign(k.kid, std::move(*key));
    }
    return set;
}

bool verify_membership_credential(const VerificationKeySet& set, std::string_view token, std::int64_t now) {
    if (!set.owner) return false;

    const auto last = token.rfind('.');
    // A dot at index 0 leaves no room for a second one before it, and last - 1 would wrap round to
    // the largest index and search the whole text.
    if (last == std::string_view::npos || last == 0) return false;
    const auto second = token.rfind('.', last - 1);
    if (second == std::string_view::npos) return false;
    // For "aaa.bbb.ccc" last is 7 and second is 3, so the claims are 3 characters from index 4.
    // Further dots would fall into the header part, where base64url_decode refuses them.
    const std::string_view header_part = token.substr(0, second);
    const std::string_view claims_part = token.substr(second + 1, last - second - 1);
    const std::string_view signature_part = token.substr(last + 1);

    const auto header = object_of(header_part);
    if (!header) return false;
    bool repeated = false;
    const std::string* alg = string_member(*header, "alg", repeated);
    if (!alg || !known_algorithm(*alg) || repeated) return false;
    const std::string* typ = string_member(*header, "typ", repeated);
    if (!typ || *typ != kCredentialType) return false;
    const std::string* kid = string_member(*header, "kid", repeated);
    // The flag is shared by all three header lookups, so a repeated typ is caught here too.
    if (!kid || repeated) return false;
    const auto key = set.keys.find(*kid);
    if (key == set.keys.end()) return false;
    if (*alg != "ES256") return false;

    const auto signature = base64url_decode(signature_part);
    if (!signature) return false;
    // What is signed is the encoded header, the dot and the encoded claims exactly as received;
    // decoding and encoding again could change the bytes. The claims are read only after this
    // passes.
    if (!key->second.verify_es256(token.substr(0, last), *signature)) return false;

    const auto claims = object_of(claims_part);
    return claims && check_claims(set, *claims, now);
}

bool verify_membership_credential(const VerificationKeySet& set, std::string_view token) {
    return verify_membership_credential(set, token, static_cast<std::int64_t>(std::time(nullptr)));
}

}  // namespace strell_core::credential
