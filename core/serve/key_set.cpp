/*
 * Pairs a verifier over a shared key set with that set's own credential, so one holder serves both
 * checking and presenting.
 */
#include "core/serve/key_set.hpp"

namespace strell_core::serve {

namespace {

class KeySetVerifier final : public CredentialVerifier {
public:
    explicit KeySetVerifier(std::shared_ptr<const credential::VerificationKeySet> set) : set_(std::move(set)) {}
    bool verify(std::string_view token) const override {
        return credential::verify_membership_credential(*set_, token);
    }

private:
    std::shared_ptr<const credential::VerificationKeySet> set_;
};

}  // namespace

CredentialHolder credential_holder_from(std::shared_ptr<const credential::VerificationKeySet> set) {
    CredentialHolder holder;
    // Without a set the holder stays as default-constructed.
    if (!set) return holder;
    // Read before the next line moves `set` away.
    holder.own_credential = set->own_credential;
    holder.verifier = std::make_shared<KeySetVerifier>(std::move(set));
    return holder;
}

}  // namespace strell_core::serve
