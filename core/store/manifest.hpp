#pragma once
// The artifact store's index: the manifest `index/manifest.v1.json`, fetched
// with a process-wide record of the last outcome so that a store that
// answers is asked at most once a minute and one that fails at most once in
// half a minute, and the lookups the engine-build code makes in it.
//
//   auto manifest = co_await fetch_manifest(client);
//   auto version = default_version(**manifest, "engines", "llama-cpp");
//   auto builds = candidate_builds(probe.suffixes(), pairs, **manifest, "engines", "llama-cpp", *version);
//   auto chosen = resolve_artifact(**manifest, "engines", "llama-cpp", *version, builds);
//
// The document is kept whole and shared read-only; lookups copy only the
// texts they return, and a value of the wrong type counts as missing.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/http/client.hpp"
#include "core/runtime/clock.hpp"

namespace strell_core::store {

// The store's document, kept whole, with its builds indexed by archive
// digest when it is read: finding the installed build by its digest is then
// one lookup, not a walk over every version the store has ever listed. The
// index points into the document, so a manifest moves but is never copied.
class ArtifactManifest {
public:
    explicit ArtifactManifest(boost::json::value doc);
    ArtifactManifest(ArtifactManifest&&) = default;
    ArtifactManifest& operator=(ArtifactManifest&&) = default;
    ArtifactManifest(const ArtifactManifest&) = delete;
    ArtifactManifest& operator=(const ArtifactManifest&) = delete;

    const boost::json::value& doc() const { return doc_; }
    // The first build of capability/artifact, over all versions in document
    // order, whose sha256 is this text; `named` instead when that build has
    // it too.
    std::optional<std::string_view> build_with_sha256(std::string_view capability, std::string_view artifact,
                                                      std::string_view sha256,
                                                      std::optional<std::string_view> named) const;

private:
    struct DigestBuilds {
        std::string_view first;
        std::vector<std::string_view> others;
    };
    struct Component {
        std::string_view capability, artifact;
        std::unordered_map<std::string_view, DigestBuilds> builds;
    };
    boost::json::value doc_;
    std::vector<Component> by_sha256_;
};
using SharedManifest = std::shared_ptr<const ArtifactManifest>;

inline constexpr std::string_view kArtifactBaseVariable = "TARNWICK_ARTIFACT_BASE";
inline constexpr std::string_view kManifestPath = "index/manifest.v1.json";

// The artifact store's base: TARNWICK_ARTIFACT_BASE or the built-in one,
// without trailing slashes, read afresh.
std::string artifact_base();

struct ManifestFetchSettings {
    // From connecting until the body has been read.
    std::chrono::milliseconds request_limit{15'000};
    std::uint64_t size_cap = 8'388'608;
    // Ages of cache records and the cache-busting Unix time.
    const runtime::Clock* clock = &runtime::real_clock();
};

inline constexpr std::chrono::seconds kManifestFreshFor{60};
inline constexpr std::chrono::seconds kFailureFreshFor{30};

// A manifest, or a failure's whole display text.
using ManifestOutcome = std::variant<SharedManifest, std::string>;

// The cached outcome for this base while fresh, else the store's answer,
// which is then recorded.
boost::asio::awaitable<Result<SharedManifest>> fetch_manifest(http::Client client,
                                                              ManifestFetchSettings settings = {});
// The same request without looking at the cache first; its outcome is
// recorded all the same.
boost::asio::awaitable<Result<SharedManifest>> fetch_manifest_afresh(http::Client client,
                                                                     ManifestFetchSettings settings = {});

// Replaces the process's record.
void remember_manifest_result(std::string base, ManifestOutcome outcome,
                              const runtime::Clock& clock = runtime::real_clock());

// One JSON document whose `schema` is the integer 1.
Result<ArtifactManifest> read_manifest(std::string_view bytes);

struct ArtifactRef {
    std::string path;
    std::string sha256;
    friend bool operator==(const ArtifactRef&, const ArtifactRef&) = default;
};

struct ResolvedArtifact {
    std::string build;
    ArtifactRef ref;
    friend bool operator==(const ResolvedArtifact&, const ResolvedArtifact&) = default;
};

// A build proved unusable on this device: its flavour, and the archive's
// digest when known (none: every archive of the flavour).
struct UnusablePair {
    std::string flavour;
    std::optional<std::string> sha256;
    friend bool operator==(const UnusablePair&, const UnusablePair&) = default;
};

Result<std::string> default_version(const ArtifactManifest& m, std::string_view capability,
                                    std::string_view artifact);
// The manifest's minimum program version for this version when it is newer
// than `own`; none otherwise.
std::optional<std::string> required_strell_version(const ArtifactManifest& m, std::string_view capability,
                                                   std::string_view artifact, std::string_view version,
                                                   std::string_view own);
// The first candidate the version lists decides: its entry, or an error
// when that entry lacks a text path or sha256.
Result<ResolvedArtifact> resolve_artifact(const ArtifactManifest& m, std::string_view capability,
                                          std::string_view artifact, std::string_view version,
                                          const std::vector<std::string>& candidates);
// The first build in document order, over all versions, whose sha256 is
// exactly this text; `named` instead when the store lists that build with
// this digest too (two builds may ship the same bytes).
std::optional<std::string> build_for_sha256(const ArtifactManifest& m, std::string_view capability,
                                            std::string_view artifact, std::string_view sha256,
                                            const std::optional<std::string>& named = std::nullopt);
std::optional<std::string> build_sha256(const ArtifactManifest& m, std::string_view capability,
                                        std::string_view artifact, std::string_view version,
                                        std::string_view build);

// What follows the platform tag in a build name, leading dashes removed;
// empty for the CPU build and for another platform's names.
std::string_view build_flavour(std::string_view build);

// The probe's suffixes as build names, in order, without the ones an
// unusable pair rules out for this version's archive. The CPU build always
// stays, and so does a build the version gives no sha256.
std::vector<std::string> candidate_builds(const std::vector<std::string>& suffixes,
                                          const std::vector<UnusablePair>& pairs, const ArtifactManifest& m,
                                          std::string_view capability, std::string_view artifact,
                                          std::string_view version);
// The same walk for a staged build: only the staged build can be left out,
// and only when its digest is known.
std::vector<std::string> candidate_builds_for_staged(const std::vector<std::string>& suffixes,
                                                     const std::vector<UnusablePair>& pairs,
                                                     const std::optional<std::string>& staged_build,
                                                     const std::optional<std::string>& staged_sha256);

}  // namespace strell_core::store
