#pragma once
// A release store for update tests on the scriptable server: per version a
// folder "v{version}" with checksums.txt, its signature checksums.txt.sig
// (base64 DER ECDSA P-256 by a key made for the test) and the release files.
//
//   ReleaseStore store;
//   ScopedEnv base{"TARNWICK_RELEASE_BASE", store.base()};
//   ScopedEnv key{"TARNWICK_RELEASE_KEY", store.key().public_pem()};
//   store.publish("2.6.0", "tarnwick-strell-desktop-linux-x64", program_bytes);

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/http_stand_in.hpp"

namespace strell_test_support {

// An ECDSA P-256 key pair made at construction.
class SigningKey {
public:
    SigningKey();
    ~SigningKey();
    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;
    // The public half as a PEM block.
    std::string public_pem() const;
    // The base64 DER signature of SHA-256(text).
    std::string sign(std::string_view text) const;

private:
    struct Key;
    std::unique_ptr<Key> key_;
};

class ReleaseStore {
public:
    ReleaseStore();
    // "http://127.0.0.1:PORT/releases".
    std::string base() const;
    const SigningKey& key() const { return key_; }
    HttpStandIn& server() { return server_; }

    // Serves `content` as v{version}/{file} and lists it in that version's
    // checksums (in place of an earlier line for the file), which are signed
    // again.
    void publish(const std::string& version, const std::string& file, const std::string& content);
    // Replaces what v{version}/{name} serves (checksums.txt, its .sig or a
    // file) without touching the rest; withdraw makes it a 404.
    void serve(const std::string& version, const std::string& name, const std::string& content);
    void withdraw(const std::string& version, const std::string& name);
    // v{version}/{name} answers with `reply` (a 503, a reset) until it is
    // served or withdrawn again.
    void answer(const std::string& version, const std::string& name, StandInReply reply);
    // The GETs of the store so far, by path below the base ("/v2.6.0/...").
    std::vector<std::string> fetched() const;
    // The checksums text of a version as served.
    std::string checksums(const std::string& version) const;

private:
    struct Files;
    std::shared_ptr<Files> files_;
    HttpStandIn server_;
    SigningKey key_;
    // Per version, the digest of each published file.
    std::map<std::string, std::map<std::string, std::string>> digests_;
};

}  // namespace strell_test_support
