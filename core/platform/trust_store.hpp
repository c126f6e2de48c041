#pragma once
// The system's store of trusted certificate authorities.

typedef struct ssl_ctx_st SSL_CTX;

namespace strell_core::platform {

// Makes a TLS client context trust the system's store, as OpenSSL's defaults
// and its SSL_CERT_FILE and SSL_CERT_DIR variables name it. Nothing is
// trusted from it on a machine that has none.
void trust_system_store(SSL_CTX* ctx);

}  // namespace strell_core::platform
