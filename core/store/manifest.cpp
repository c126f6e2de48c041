#include "core/store/manifest.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <mutex>

#include "core/settings/facts.hpp"
#include "core/json/node.hpp"
#include "core/platform/os.hpp"
#include "core/base/version_compare.hpp"

namespace strell_core::store {

namespace asio = boost::asio;
namespace bjson = boost::json;

namespace {

struct ManifestRecord {
    std::string base;
    runtime::Clock::SteadyTime recorded;
    ManifestOutcome outcome;
};

struct ManifestCache {
    std::mutex mu;
    std::optional<ManifestRecord> record;
};

ManifestCache& manifest_cache() {
    static ManifestCache cache;
    return cache;
}

// The cached outcome when the record is for this base and still fresh.
std::optional<ManifestOutcome> fresh_outcome(const std::string& base, const runtime::Clock& clock) {
    const auto now = clock.now();
    std::lock_guard lk(manifest_cache().mu);
    const auto& rec = manifest_cache().record;
    if (!rec || rec->base != base) return std::nullopt;
    const auto age = rec->recorded > now ? std::chrono::seconds(0)
                                         : std::chrono::duration_cast<std::chrono::seconds>(now - rec->recorded);
    const auto ttl = std::holds_alternative<SharedManifest>(rec->outcome) ? kManifestFreshFor : kFailureFreshFor;
    if (age >= ttl) return std::nullopt;
    return rec->outcome;
}

// The address with its query but without user name and password, for a
// text that is logged and cached.
std::string without_credentials(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const auto host_start = scheme_end + 3;
    auto authority_end = url.find_first_of("/?#", host_start);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    const auto at = url.substr(host_start, authority_end - host_start).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, host_start)) + std::string(url.substr(host_start + at + 1));
}

const bjson::object* object_at(const bjson::value& v) { return v.is_object() ? &v.get_object() : nullptr; }

const bjson::value* member(const bjson::object* o, std::string_view key) {
    return o ? o->if_contains(key) : nullptr;
}

const bjson::object* object_member(const bjson::object* o, std::string_view key) {
    const auto* v = member(o, key);
    return v ? object_at(*v) : nullptr;
}

const bjson::string* string_member(const bjson::object* o, std::string_view key) {
    const auto* v = member(o, key);
    return v && v->is_string() ? &v->get_string() : nullptr;
}

std::string slash_join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

std::string_view without_leading_dashes(std::string_view s) {
    while (!s.empty() && s.front() == '-') s.remove_prefix(1);
    return s;
}

bool pair_rules_out(const std::vector<UnusablePair>& pairs, std::string_view flavour, std::string_view sha256) {
    for (const auto& p : pairs)
        if (p.flavour == flavour && (!p.sha256 || *p.sha256 == sha256)) return true;
    return false;
}

asio::awaitable<Result<SharedManifest>> request_manifest(http::Client client, std::string url,
                                                         ManifestFetchSettings settings) {
    http::Request request;
    request.url = url;
    request.deadline = settings.request_limit;
    auto sent = co_await client.send(std::move(request));
    if (!sent) co_return unexpected(sent.error().to_core_error());
    if (auto refused = http::error_status_of(*sent)) co_return unexpected(std::move(*refused));
    const auto too_large = [&] {
        return CoreError::artifact_store("manifest at " + without_credentials(url) + " exceeds " +
                                         std::to_string(settings.size_cap) + " bytes");
    };
    if (sent->head().content_length && *sent->head().content_length > settings.size_cap)
        co_return unexpected(too_large());
    // A body without an announced length is held to the same cap as it arrives.
    auto body = co_await sent->read_body(static_cast<std::size_t>(settings.size_cap));
    if (!body) {
        if (body.error().kind == http::ClientErrorKind::BodyTooLarge) co_return unexpected(too_large());
        co_return unexpected(body.error().to_core_error());
    }
    auto parsed = read_manifest(*body);
    if (!parsed) co_return unexpected(std::move(parsed.error()));
    co_return std::make_shared<const ArtifactManifest>(std::move(*parsed));
}

asio::awaitable<Result<SharedManifest>> fetch_and_record(http::Client client, std::string base,
                                                         ManifestFetchSettings settings) {
    const std::int64_t unix_now = settings.clock->unix_seconds();
    const std::string url =
        base + "/" + std::string(kManifestPath) + "?cb=" + std::to_string(unix_now < 0 ? 0 : unix_now);
    auto got = co_await request_manifest(std::move(client), url, settings);
    if (got) remember_manifest_result(base, *got, *settings.clock);
    else remember_manifest_result(base, got.error().to_string(), *settings.clock);
    co_return got;
}

}  // namespace

ArtifactManifest::ArtifactManifest(bjson::value doc) : doc_(std::move(doc)) {
    // capability -> artifact -> version -> build -> {"sha256": text}; the
    // members that aren't shaped so (the defaults, the minimum versions) add
    // nothing.
    const bjson::object* top = object_at(doc_);
    if (!top) return;
    for (const auto& capability : *top) {
        const bjson::object* artifacts = object_at(capability.value());
        if (!artifacts) continue;
        for (const auto& artifact : *artifacts) {
            const bjson::object* versions = object_at(artifact.value());
            if (!versions) continue;
            Component component{capability.key(), artifact.key(), {}};
            std::size_t listed = 0;
            for (const auto& version : *versions)
                if (const bjson::object* builds = object_at(version.value())) listed += builds->size();
            component.builds.reserve(listed);
            for (const auto& version : *versions) {
                const bjson::object* builds = object_at(version.value());
                if (!builds) continue;
                for (const auto& build : *builds) {
                    const auto* sha = string_member(object_at(build.value()), "sha256");
                    if (!sha) continue;
                    auto [at, added] =
                        component.builds.try_emplace(std::string_view(*sha), DigestBuilds{build.key(), {}});
                    if (!added) at->second.others.push_back(build.key());
                }
            }
            if (!component.builds.empty()) by_sha256_.push_back(std::move(component));
        }
    }
}

std::optional<std::string_view> ArtifactManifest::build_with_sha256(std::string_view capability,
                                                                    std::string_view artifact, std::string_view sha256,
                                                                    std::optional<std::string_view> named) const {
    for (const Component& c : by_sha256_) {
        if (c.capability != capability || c.artifact != artifact) continue;
        const auto it = c.builds.find(sha256);
        if (it == c.builds.end()) return std::nullopt;
        const DigestBuilds& b = it->second;
        if (named && (b.first == *named || std::find(b.others.begin(), b.others.end(), *named) != b.others.end()))
            return named;
        return b.first;
    }
    return std::nullopt;
}

std::string artifact_base() { return facts::base_url_from_env(facts::kArtifactBaseVar, facts::kDefaultArtifactBase); }

void remember_manifest_result(std::string base, ManifestOutcome outcome, const runtime::Clock& clock) {
    ManifestRecord next{std::move(base), clock.now(), std::move(outcome)};
    std::optional<ManifestRecord> earlier;
    std::lock_guard lk(manifest_cache().mu);
    earlier.swap(manifest_cache().record);
    manifest_cache().record.emplace(std::move(next));
}

asio::awaitable<Result<SharedManifest>> fetch_manifest(http::Client client, ManifestFetchSettings settings) {
    std::string base = artifact_base();
    std::optional<ManifestOutcome> cached = fresh_outcome(base, *settings.clock);
    if (cached) {
        if (auto* m = std::get_if<SharedManifest>(&*cached)) co_return *m;
        co_return unexpected(CoreError::artifact_store(std::get<std::string>(*cached)));
    }
    auto got = co_await fetch_and_record(std::move(client), std::move(base), settings);
    co_return got;
}

asio::awaitable<Result<SharedManifest>> fetch_manifest_afresh(http::Client client, ManifestFetchSettings settings) {
    auto got = co_await fetch_and_record(std::move(client), artifact_base(), settings);
    co_return got;
}

Result<ArtifactManifest> read_manifest(std::string_view bytes) {
    boost::system::error_code ec;
    bjson::value parsed = bjson::parse(bytes, ec, {}, json::kBodyParseOptions);
    if (ec) return unexpected(CoreError::artifact_store("artifact manifest parse: " + ec.message()));
    std::string found = "None";
    if (const auto* top = object_at(parsed)) {
        if (const auto* schema = top->if_contains("schema")) {
            if (schema->is_int64() && schema->get_int64() >= 0) {
                if (schema->get_int64() == 1) return ArtifactManifest(std::move(parsed));
                found = "Some(" + std::to_string(schema->get_int64()) + ")";
            } else if (schema->is_uint64()) {
                found = "Some(" + std::to_string(schema->get_uint64()) + ")";
            }
        }
    }
    return unexpected(CoreError::artifact_store("unsupported manifest schema: " + found + " (want 1)"));
}

Result<std::string> default_version(const ArtifactManifest& m, std::string_view capability,
                                    std::string_view artifact) {
    const auto* v = string_member(object_member(object_member(object_at(m.doc()), "defaults"), capability), artifact);
    if (!v) return unexpected(CoreError::artifact_store("no default version for " + slash_join({capability, artifact}) +
                                                        " in manifest"));
    return std::string(*v);
}

std::optional<std::string> required_strell_version(const ArtifactManifest& m, std::string_view capability,
                                                   std::string_view artifact, std::string_view version,
                                                   std::string_view own) {
    const auto* v = string_member(
        object_member(object_member(object_member(object_at(m.doc()), "min_strell"), capability), artifact), version);
    if (!v || !version_compare::version_is_newer(*v, own)) return std::nullopt;
    return std::string(*v);
}

Result<ResolvedArtifact> resolve_artifact(const ArtifactManifest& m, std::string_view capability,
                                          std::string_view artifact, std::string_view version,
                                          const std::vector<std::string>& candidates) {
    const auto* art = object_member(object_member(object_at(m.doc()), capability), artifact);
    const auto* ver = member(art, version);
    if (!ver)
        return unexpected(CoreError::artifact_store(slash_join({capability, artifact, version}) + " not in manifest"));
    const auto* builds = object_at(*ver);
    for (const auto& candidate : candidates) {
        const auto* entry = member(builds, candidate);
        if (!entry) continue;
        const auto* path = string_member(object_at(*entry), "path");
        const auto* sha = string_member(object_at(*entry), "sha256");
        if (!path || !sha)
            return unexpected(CoreError::artifact_store("manifest " + slash_join({capability, artifact, version, candidate}) +
                                                        " missing path/sha256"));
        return ResolvedArtifact{candidate, ArtifactRef{std::string(*path), std::string(*sha)}};
    }
    return unexpected(CoreError::artifact_missing(slash_join({capability, artifact, version}) + ": no artifact for " +
                                                  std::string(platform::platform_tag()) + " in the store"));
}

std::optional<std::string> build_for_sha256(const ArtifactManifest& m, std::string_view capability,
                                            std::string_view artifact, std::string_view sha256,
                                            const std::optional<std::string>& named) {
    const auto build = m.build_with_sha256(capability, artifact, sha256,
                                           named ? std::optional<std::string_view>(*named) : std::nullopt);
    if (!build) return std::nullopt;
    return std::string(*build);
}

std::optional<std::string> build_sha256(const ArtifactManifest& m, std::string_view capability,
                                        std::string_view artifact, std::string_view version,
                                        std::string_view build) {
    const auto* art = object_member(object_member(object_at(m.doc()), capability), artifact);
    const auto* sha = string_member(object_member(object_member(art, version), build), "sha256");
    if (!sha) return std::nullopt;
    return std::string(*sha);
}

std::string_view build_flavour(std::string_view build) {
    const std::string_view tag = platform::platform_tag();
    if (build.substr(0, tag.size()) != tag) return {};
    return without_leading_dashes(build.substr(tag.size()));
}

std::vector<std::string> candidate_builds(const std::vector<std::string>& suffixes,
                                          const std::vector<UnusablePair>& pairs, const ArtifactManifest& m,
                                          std::string_view capability, std::string_view artifact,
                                          std::string_view version) {
    std::vector<std::string> out;
    for (const auto& suffix : suffixes) {
        std::string build = std::string(platform::platform_tag()) + suffix;
        const std::string_view flavour = without_leading_dashes(suffix);
        if (!flavour.empty()) {
            const auto sha = build_sha256(m, capability, artifact, version, build);
            if (sha && pair_rules_out(pairs, flavour, *sha)) continue;
        }
        out.push_back(std::move(build));
    }
    return out;
}

std::vector<std::string> candidate_builds_for_staged(const std::vector<std::string>& suffixes,
                                                     const std::vector<UnusablePair>& pairs,
                                                     const std::optional<std::string>& staged_build,
                                                     const std::optional<std::string>& staged_sha256) {
    std::vector<std::string> out;
    for (const auto& suffix : suffixes) {
        std::string build = std::string(platform::platform_tag()) + suffix;
        const std::string_view flavour = without_leading_dashes(suffix);
        if (!flavour.empty() && staged_build && *staged_build == build && staged_sha256 &&
            pair_rules_out(pairs, flavour, *staged_sha256))
            continue;
        out.push_back(std::move(build));
    }
    return out;
}

}  // namespace strell_core::store
