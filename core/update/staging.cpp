#include "core/update/staging.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <thread>
#include <vector>

#include "core/engines/unpack.hpp"
#include "core/settings/facts.hpp"
#include "core/platform/app_identity.hpp"
#include "core/platform/env.hpp"
#include "core/platform/executable.hpp"
#include "core/platform/os.hpp"
#include "core/files/fsutil.hpp"
#include "core/platform/process.hpp"
#include "core/platform/process_tree.hpp"
#include "core/settings/service_addresses.hpp"
#include "core/base/text.hpp"

namespace strell_core::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProgramName = platform::kCommandName;
constexpr std::string_view kVerificationFailed = "staged binary failed verification ";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The line's first two words; none for a line with fewer.
std::optional<std::pair<std::string_view, std::string_view>> first_two_words(std::string_view line) {
    std::string_view words[2];
    std::size_t found = 0;
    std::size_t i = 0;
    while (found < 2) {
        while (i < line.size() && is_blank(line[i])) ++i;
        if (i == line.size()) return std::nullopt;
        const std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        words[found++] = line.substr(start, i - start);
    }
    return std::pair{words[0], words[1]};
}

bool is_digest(std::string_view word) {
    if (word.size() != 64) return false;
    for (char c : word)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

// An ECDSA P-256 public key from a PEM block; none for anything else.
std::unique_ptr<EVP_PKEY, PkeyFree> read_p256_key(std::string_view pem) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key || !EVP_PKEY_is_a(key.get(), "EC")) return nullptr;
    char group[64] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key.get(), "group", group, sizeof group, &len) != 1) return nullptr;
    if (std::string_view(group, len) != "prime256v1") return nullptr;
    return key;
}

// Strict base64 (padding as written, no line breaks inside); none when it isn't.
std::optional<std::string> base64_decode(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool pad = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && !pad) return std::nullopt;
    }
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    std::size_t size = static_cast<std::size_t>(n);
    // DecodeBlock counts the padding as zero bytes.
    if (text.back() == '=') --size;
    if (text[text.size() - 2] == '=') --size;
    out.resize(size);
    return out;
}

void remove_file(const fs::path& path) { ::unlink(path.c_str()); }

bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Whether `output` names `version` whole: not as the start of a longer one
// ("2.6" in "2.6.0-rc.1", "2.6.1" or "2.6+b7") nor as its end ("12.6"). The
// new program compares its own version with the record's byte for byte, so
// a program that reports a longer version would drop the record as stale at
// its first start and run with no trial and nothing to roll it back. A "v"
// before it, and punctuation after it, are how a version is written.
bool names_version(std::string_view output, std::string_view version) {
    if (version.empty()) return false;
    for (std::size_t at = output.find(version); at != std::string_view::npos; at = output.find(version, at + 1)) {
        std::size_t before = at;
        if (before > 0 && (output[before - 1] == 'v' || output[before - 1] == 'V')) --before;
        const bool starts = before == 0 || (!is_alnum(output[before - 1]) && output[before - 1] != '.');
        const std::size_t after = at + version.size();
        const bool continued = after < output.size() &&
                               (is_alnum(output[after]) ||
                                (std::string_view(".-+_").find(output[after]) != std::string_view::npos &&
                                 after + 1 < output.size() && is_alnum(output[after + 1])));
        if (starts && !continued) return true;
    }
    return false;
}

}  // namespace

std::string release_file_name(bool headless) {
    const std::string stem = std::string("tarnwick-strell-") + (headless ? "headless" : "desktop") + "-" +
                             std::string(platform::platform_tag());
    return headless ? stem + ".zip" : stem + std::string(platform::kExeSuffix);
}

std::string release_base() { return facts::base_url_from_env(kReleaseBaseSetting, kDefaultReleaseBase); }

std::string release_package_url(std::string_view version, bool headless) {
    return release_base() + "/v" + std::string(version) + "/" + release_file_name(headless);
}

std::string checksums_url(std::string_view version) {
    return release_base() + "/v" + std::string(version) + "/checksums.txt";
}

std::string release_key_pem() {
    auto set = platform::env_text(kReleaseKeySetting);
    if (set && !set->empty()) return std::move(*set);
    return std::string(kDefaultReleaseKey);
}

std::optional<std::string> checksum_for_file(std::string_view checksums, std::string_view name) {
    while (!checksums.empty()) {
        const std::size_t end = checksums.find('\n');
        std::string_view line = checksums.substr(0, end);
        checksums = end == std::string_view::npos ? std::string_view{} : checksums.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto words = first_two_words(line);
        if (!words) continue;
        std::string_view listed = words->second;
        while (!listed.empty() && listed.front() == '*') listed.remove_prefix(1);
        while (listed.starts_with("./")) listed.remove_prefix(2);
        if (listed != name || !is_digest(words->first)) continue;
        std::string digest(words->first);
        for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return digest;
    }
    return std::nullopt;
}

bool checksums_signed_by(std::string_view checksums, std::string_view signature_base64, std::string_view key_pem) {
    auto signature = base64_decode(text::trim_ascii_space(signature_base64));
    if (!signature) return false;
    auto key = read_p256_key(key_pem);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                            reinterpret_cast<const unsigned char*>(checksums.data()), checksums.size()) == 1;
}

CoreError checksums_not_signed(std::string_view version) {
    return CoreError::other("the checksums of " + std::string(version) + " aren't signed by the release key");
}

Result<void> extract_update_binary(const fs::path& package, const fs::path& staged) {
    const std::string wanted = std::string(kProgramName) + std::string(platform::kExeSuffix);
    remove_file(staged);
    bool taken = false;
    auto unpacked = engines::unpack_zip_entries(package, [&](const engines::ZipFileEntry& entry) -> std::optional<engines::ZipTarget> {
        if (engines::archive_file_name(entry.name) != wanted) return std::nullopt;
        taken = true;
        return engines::ZipTarget{staged, 0755, true};
    });
    if (!unpacked) return unpacked;
    if (!taken) return unexpected(CoreError::other("no tarnwick binary in the update archive"));
    return {};
}

namespace {

// What a proof run gave: none when it didn't end within its limit.
struct ProofRun {
    platform::ExitStatus status;
    std::string output;
};

// Runs `staged --version` with its output in a file beside it rather than a
// pipe: a process the program leaves behind holding its output would keep a
// pipe open, and what the program printed would wait for it. Whatever of
// its group is left once it has ended (or when the limit passes) is ended.
Expected<std::optional<ProofRun>, std::error_code> run_proof(const fs::path& staged, std::chrono::milliseconds limit) {
    const fs::path output = fs::path(staged.string() + ".proof");
    remove_file(output);
    platform::Command cmd(staged, {"--version"});
    cmd.env["APPIMAGE_EXTRACT_AND_RUN"] = "1";
    cmd.stdin_stream = platform::Stdio::null();
    cmd.stdout_stream = platform::Stdio::append_to(output);
    cmd.stderr_stream = platform::Stdio::null();
    cmd.group = platform::ProcessGroup::Own;
    auto child = platform::spawn(cmd);
    if (!child) {
        remove_file(output);
        return unexpected(child.error());
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<platform::ExitStatus> ended;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        auto st = child->try_wait();
        if (st && *st) ended = **st;
        else if (!st) break;
        else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ended) {
        // It has been waited for: only its group, which outlives it while
        // what it left runs, can still be named.
        ::killpg(static_cast<pid_t>(child->pid()), SIGKILL);
    } else {
        platform::end_process_tree(child->pid(), child->leads_group());
        (void)child->wait();
    }
    auto text = fsutil::read_whole_file(output);
    remove_file(output);
    if (!ended) return std::optional<ProofRun>();
    return std::optional<ProofRun>(ProofRun{*ended, text ? platform::utf8_lossy(*text) : std::string()});
}

}  // namespace

Result<void> verify_staged_binary(const fs::path& staged, std::string_view version, std::chrono::milliseconds limit) {
    auto run = run_proof(staged, limit);
    if (!run) return unexpected(CoreError::io(run.error(), "couldn't start " + staged.string()));
    if (*run && (*run)->status.code == 0 && names_version((*run)->output, version)) return {};
    remove_file(staged);
    if (!*run) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        return unexpected(CoreError::other(std::string(kVerificationFailed) + "(no answer within " +
                                           std::to_string(seconds) + " s)"));
    }
    const ProofRun& proof = **run;
    std::string how;
    if (!proof.status.code) how = "ended by signal " + std::to_string(proof.status.signal) + "; ";
    else if (*proof.status.code != 0) how = "exit code " + std::to_string(*proof.status.code) + "; ";
    const std::string reported(text::trim_unicode_space(proof.output));
    return unexpected(CoreError::other(std::string(kVerificationFailed) + "(" + how + "reported: " + reported + ")"));
}

}  // namespace strell_core::update
