#include "core/platform/trust_store.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace strell_core::platform {

namespace {

// A folder of certificates under their subject hashes ("5ad8a5d6.0"), which
// OpenSSL can look up one issuer at a time.
bool holds_hashed_names(const char* folder) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() == 10 && name.compare(8, 2, ".0") == 0 && name.find_first_not_of("0123456789abcdef") == 8)
            return true;
    }
    return false;
}

bool same_file(const char* a, const char* b) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec);
}

}  // namespace

// The system's trust store, as OpenSSL's defaults and variables name it.
// Where that is the system's own folder and bundle and the folder holds
// hashed names, only the folder is used: the few issuers a handshake needs
// are read when it needs them, where the bundle would have all of its 140-odd
// certificates parsed and kept, about 1.5 MB for the life of the process. The
// system writes the two from the same certificates (update-ca-certificates);
// a folder or bundle of one's own is read as OpenSSL reads it.
void trust_system_store(SSL_CTX* ctx) {
    const char* file = std::getenv(X509_get_default_cert_file_env());
    const char* folder = std::getenv(X509_get_default_cert_dir_env());
    const char* system_folder = X509_get_default_cert_dir();
    if ((file == nullptr || same_file(file, X509_get_default_cert_file())) &&
        (folder == nullptr || same_file(folder, system_folder)) && holds_hashed_names(system_folder)) {
        X509_LOOKUP* lookup = X509_STORE_add_lookup(SSL_CTX_get_cert_store(ctx), X509_LOOKUP_hash_dir());
        if (lookup != nullptr && X509_LOOKUP_add_dir(lookup, system_folder, X509_FILETYPE_PEM) == 1) return;
    }
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
}

}  // namespace strell_core::platform
