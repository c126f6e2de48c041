/*
 * Wraps an OpenSSL digest context: the constructor starts a hash, update feeds it, and finish
 * closes it and starts the next, so one object can hash several messages in turn. If the algorithm
 * or the context can't be set up at construction, the process aborts.
 */
#include "core/base/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace strell_core::sha256 {

namespace {

// Fetched once: looking the algorithm up for every hash costs more than a
// small message's digest.
const EVP_MD* algorithm() {
    // A function-local static is initialised once even with several threads; the algorithm is kept
    // until the process ends.
    static const EVP_MD* md = [] {
        const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (!m) std::abort();
        return m;
    }();
    return md;
}

}  // namespace

struct Sha256::State {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    State() {
        if (!ctx || EVP_DigestInit_ex2(ctx, algorithm(), nullptr) != 1) std::abort();
    }
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : st_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
// A moved-from object has no state, so it must be assigned to before update or finish is called
// again.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(st_->ctx, bytes.data(), bytes.size());
}

Digest Sha256::finish() {
    Digest out{};
    unsigned len = 0;
    EVP_DigestFinal_ex(st_->ctx, out.data(), &len);
    // A finalised context takes no more data until it is initialised again.
    EVP_DigestInit_ex2(st_->ctx, algorithm(), nullptr);
    return out;
}

std::string Sha256::finish_hex() { return to_hex(finish()); }

std::string to_hex(const Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(digest.size() * 2, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 0xF];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish_hex();
}

}  // namespace strell_core::sha256
