#pragma once
// The gateway's view of a published verification-key set: peers' credentials
// are checked against it, and its own credential is what this device
// presents to peers.

#include <memory>

#include "core/control/credential.hpp"
#include "core/serve/context.hpp"

namespace strell_core::serve {

CredentialHolder credential_holder_from(std::shared_ptr<const credential::VerificationKeySet> set);

}  // namespace strell_core::serve
