#include "tests/support/release_store.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/base/sha256.hpp"

namespace strell_test_support {

struct SigningKey::Key {
    EVP_PKEY* pkey = nullptr;
    // EVP_PKEY_free does nothing on null, so this also holds when key generation failed and the
    // constructor threw.
    ~Key() { EVP_PKEY_free(pkey); }
};

SigningKey::SigningKey() : key_(std::make_unique<Key>()) {
    key_->pkey = EVP_EC_gen("P-256");
    if (!key_->pkey) throw std::runtime_error("no P-256 key");
}
// Defaulted here because unique_ptr needs the complete Key to delete it. A moved-from SigningKey
// holds no key, so it must not be asked to sign or to give its PEM.
SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;

std::string SigningKey::public_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key_->pkey);
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied out by length before the
    // BIO is freed.
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

std::string SigningKey::sign(std::string_view text) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_->pkey);
    // With a null buffer this call only reports the largest possible signature size. The second
    // call writes the signature and sets len to its real size, which can be smaller because DER
    // lengths vary.
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::vector<unsigned char> der(len);
    EVP_DigestSign(ctx, der.data(), &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EVP_MD_CTX_free(ctx);
    // Base64 takes four characters per started group of three bytes, and EVP_EncodeBlock adds a
    // NUL. For 71 bytes that is 4 * 24 + 1 = 97; the returned 96 leaves out the NUL, which the
    // resize cuts off.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der.data(), static_cast<int>(len));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Owned jointly by the store and the handler's capture, so the maps last as long as either of
// them.
struct ReleaseStore::Files {
    std::mutex mu;
    std::map<std::string, std::string> by_path;
    std::map<std::string, StandInReply> scripted;
};

ReleaseStore::ReleaseStore() : files_(std::make_shared<Files>()) {
    server_.on("*", "/releases/*", [files = files_](const StandInRequest& request) {
        std::lock_guard lock(files->mu);
        if (auto scripted = files->scripted.find(request.path); scripted != files->scripted.end())
            return scripted->second;
        auto it = files->by_path.find(request.path);
        if (it == files->by_path.end()) return StandInReply::text("not found", 404);
        return file_reply(request, it->second);
    });
}

std::string ReleaseStore::base() const { return server_.base_url() + "/releases"; }

void ReleaseStore::serve(const std::string& version, const std::string& name, const std::string& content) {
    std::lock_guard lock(files_->mu);
    const std::string path = "/releases/v" + version + "/" + name;
    // Scripted replies win in the handler, so one left here would go on hiding the new content.
    files_->scripted.erase(path);
    files_->by_path[path] = content;
}

void ReleaseStore::withdraw(const std::string& version, const std::string& name) {
    std::lock_guard lock(files_->mu);
    const std::string path = "/releases/v" + version + "/" + name;
    files_->scripted.erase(path);
    files_->by_path.erase(path);
}

void ReleaseStore::answer(const std::string& version, const std::string& name, StandInReply reply) {
    std::lock_guard lock(files_->mu);
    files_->scripted.insert_or_assign("/releases/v" + version + "/" + name, std::move(reply));
}

// The prefix "/releases" has nine characters, so "/releases/v2.6.0/checksums.txt" is listed as
// "/v2.6.0/checksums.txt". The reply isn't looked at.
std::vector<std::string> ReleaseStore::fetched() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests())
        if (r.method == "GET" && r.path.starts_with("/releases")) out.push_back(r.path.substr(9));
    return out;
}

void ReleaseStore::publish(const std::string& version, const std::string& file, const std::string& content) {
    serve(version, file, content);
    digests_[version][file] = strell_core::sha256::sha256_hex(content);
    // The digest has to be recorded before the list is built, and the same string is served and
    // signed so that the two match. Going through serve also ends scripted replies for the list
    // and its signature.
    const std::string list = checksums(version);
    serve(version, "checksums.txt", list);
    serve(version, "checksums.txt.sig", key_.sign(list));
}

std::string ReleaseStore::checksums(const std::string& version) const {
    std::string list;
    auto it = digests_.find(version);
    if (it == digests_.end()) return list;
    // The map keeps files sorted by name, so the text doesn't depend on the order of publishing.
    for (const auto& [file, digest] : it->second) list += digest + "  " + file + "\n";
    return list;
}

}  // namespace strell_test_support
