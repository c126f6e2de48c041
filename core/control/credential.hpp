#pragma once
// Membership of this device's organisation, as other devices prove it: the
// organisation's verification keys, published whole as one immutable set, and
// the check of a peer's membership credential (an ES256 JSON Web Token)
// against them.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace strell_core::credential {

// An elliptic-curve public key read from PEM text; whether its curve suits
// ES256 shows only when a signature is checked with it.
class DecodingKey {
public:
    // A public-key block (SubjectPublicKeyInfo) or a certificate holding an
    // elliptic-curve key; any other block or kind of key is an error.
    static Expected<DecodingKey, std::string> from_ec_pem(std::string_view pem);

    // ECDSA with SHA-256 over `signed_text`, the signature in the 64-byte
    // r‖s form. False for a key that is not on P-256.
    bool verify_es256(std::string_view signed_text, std::string_view signature) const;

private:
    struct Key;
    explicit DecodingKey(std::shared_ptr<const Key> key) : key_(std::move(key)) {}
    std::shared_ptr<const Key> key_;
};

// One element of the organisation's key document.
struct VerificationKey {
    std::string kid;
    std::string algorithm;
    std::string public_key_pem;
};

struct VerificationKeySet {
    std::optional<std::string> owner;
    std::string issuer;
    std::string audience;
    // This device's own credential, presented to peers.
    std::optional<std::string> own_credential;
    std::map<std::string, DecodingKey, std::less<>> keys;
};

// A set from a key document: only "ES256" keys whose PEM reads; each other
// element is skipped with a warning (target strell_core::credential). A later
// element with the same kid replaces an earlier one. No own credential.
VerificationKeySet load_verification_keys(std::optional<std::string> owner, std::string issuer,
                                          std::string audience, const std::vector<VerificationKey>& keys);

// True only when the credential is an ES256 token of this organisation's
// kind, signed by a key of the set, not expired (60 s of leeway at `now`,
// seconds since the Unix epoch), for the set's issuer and audience, with a
// subject, issue time, token id and the set's owner. Logs nothing; every
// failure is false.
bool verify_membership_credential(const VerificationKeySet& set, std::string_view token, std::int64_t now);
bool verify_membership_credential(const VerificationKeySet& set, std::string_view token);

inline constexpr std::string_view kCredentialType = "vexel-device-membership+jwt";
inline constexpr std::int64_t kCredentialLeewaySecs = 60;

}  // namespace strell_core::credential
