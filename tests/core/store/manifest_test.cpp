// The manifest: its address and the process-wide record of the last
// outcome, the size cap and schema check, and the lookups on one fixture.

#include "core/store/manifest.hpp"

#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "tests/core/store/store_test_support.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/patience.hpp"

namespace strell_core::store {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using strell_test_support::HttpStandIn;
using strell_test_support::ScopedEnv;
using strell_test_support::StandInReply;
using testing::store_client;
using testing::tag;
using testing::unique_base;

const std::string kSmallManifest = R"({"schema": 1, "defaults": {"engines": {"llama-cpp": "b1"}}})";

asio::awaitable<Result<SharedManifest>> fetch_on(http::Client client, ManifestFetchSettings settings) {
    auto got = co_await fetch_manifest(std::move(client), settings);
    co_return got;
}

class ManifestFetchTest : public ::testing::Test {
protected:
    runtime::Runtime rt;
    HttpStandIn server;
    runtime::ManualClock clock{runtime::Clock::SystemTime(std::chrono::seconds(1'765'000'000))};
    std::string base = unique_base(server);
    std::optional<ScopedEnv> env{std::in_place, "TARNWICK_ARTIFACT_BASE", base + "/"};

    ManifestFetchSettings settings() {
        ManifestFetchSettings s;
        s.clock = &clock;
        s.request_limit = 10s;
        return s;
    }
    Result<SharedManifest> fetch(ManifestFetchSettings s) { return rt.block_on(fetch_on(store_client(), s)); }
    Result<SharedManifest> fetch() { return fetch(settings()); }
};

TEST_F(ManifestFetchTest, AsksOnceAMinuteForOneBase) {
    server.on("GET", "*", StandInReply::json(kSmallManifest));
    auto first = fetch();
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(server.requests().size(), 1u);
    const auto asked = server.requests()[0];
    EXPECT_EQ(asked.path, base.substr(server.base_url().size()) + "/index/manifest.v1.json");
    EXPECT_EQ(asked.query, "cb=1765000000");

    clock.advance(59s);
    auto second = fetch();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->get(), first->get()) << "the same shared document";
    EXPECT_EQ(server.requests().size(), 1u);

    ScopedEnv other("TARNWICK_ARTIFACT_BASE", unique_base(server));
    ASSERT_TRUE(fetch());
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ManifestFetchTest, ReplaysAFailureForThirtySecondsWithoutAsking) {
    server.on("GET", "*", StandInReply::text("gone", 404));
    const std::string url = base + "/index/manifest.v1.json";
    auto first = fetch();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().to_string(), "http: status 404 Not Found for " + url);

    clock.advance(29s);
    auto replayed = fetch();
    ASSERT_FALSE(replayed);
    EXPECT_EQ(replayed.error().kind(), CoreError::Kind::ArtifactStore);
    EXPECT_EQ(replayed.error().to_string(), "artifact store: http: status 404 Not Found for " + url);
    EXPECT_EQ(server.requests().size(), 1u);

    clock.advance(1s);
    EXPECT_FALSE(fetch());
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ManifestFetchTest, HoldsTheBodyToEightMebibytes) {
    const std::uint64_t cap = 8'388'608;
    std::string exact = R"({"schema": 1, "pad": ")";
    exact += std::string(cap - exact.size() - 2, 'x') + "\"}";
    ASSERT_EQ(exact.size(), cap);
    server.on("GET", "/read*", StandInReply::json(exact));
    // Were this body read, the silence after the head would hold the fetch.
    server.on("GET", "/refused*", StandInReply::status(200).length(cap + 1).silence());
    server.on("GET", "/chunked*", StandInReply::status(200).chunked().send(std::string(600, 'x')).send(std::string(600, 'x')));

    {
        ScopedEnv at("TARNWICK_ARTIFACT_BASE", server.base_url() + "/read" + base.substr(server.base_url().size()));
        auto read = fetch();
        ASSERT_TRUE(read) << read.error();
    }
    {
        // A credentialed base: the text is logged and cached, so the user
        // name and password stay out of it.
        const std::string at_base = "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/refused" +
                                    base.substr(server.base_url().size());
        ScopedEnv at("TARNWICK_ARTIFACT_BASE", at_base);
        ManifestFetchSettings s = settings();
        s.request_limit = 5s;
        const auto started = std::chrono::steady_clock::now();
        auto refused = fetch(s);
        ASSERT_FALSE(refused);
        EXPECT_LT(std::chrono::steady_clock::now() - started, strell_test_support::patience(4s));
        EXPECT_EQ(refused.error().to_string(),
                  "artifact store: manifest at http://127.0.0.1:" + std::to_string(server.port()) + "/refused" +
                      base.substr(server.base_url().size()) + "/index/manifest.v1.json?cb=1765000000 exceeds 8388608 bytes");
    }
    {
        ScopedEnv at("TARNWICK_ARTIFACT_BASE", server.base_url() + "/chunked" + base.substr(server.base_url().size()));
        ManifestFetchSettings s = settings();
        s.size_cap = 1000;
        auto chunked = fetch(s);
        ASSERT_FALSE(chunked);
        EXPECT_NE(chunked.error().to_string().find(" exceeds 1000 bytes"), std::string::npos) << chunked.error();
    }
}

TEST(ReadManifestTest, AcceptsSchemaOneAlone) {
    const struct {
        const char* body;
        const char* error;  // empty: accepted
    } cases[] = {
        {R"({"schema": 1})", ""},
        {R"({"schema": 2})", "artifact store: unsupported manifest schema: Some(2) (want 1)"},
        {R"({"schema": "1"})", "artifact store: unsupported manifest schema: None (want 1)"},
        {R"({"schema": 1.0})", "artifact store: unsupported manifest schema: None (want 1)"},
        {R"({"schema": -1})", "artifact store: unsupported manifest schema: None (want 1)"},
        {R"({"defaults": {}})", "artifact store: unsupported manifest schema: None (want 1)"},
        {R"([{"schema": 1}])", "artifact store: unsupported manifest schema: None (want 1)"},
        {R"({"schema": 1} x)", "artifact store: artifact manifest parse: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto got = read_manifest(c.body);
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(got) << got.error();
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().to_string().substr(0, std::string(c.error).size()), c.error);
        }
    }
}

// One component over two versions: b2 lists a CUDA build without its
// digest first, b1 shares the CPU build's digest with b2.
ArtifactManifest fixture() {
    const std::string t = tag();
    auto m = read_manifest(R"({"schema": 1,
      "defaults": {"engines": {"llama-cpp": "b2", "whisper-cpp": 7}},
      "min_strell": {"engines": {"llama-cpp": {"b1": "2.0.0", "b2": ")" STRELL_VERSION R"(", "b3": "99.0.0", "b4": 3}}},
      "engines": {"llama-cpp": {
        "b1": {")" + t + R"(-cuda-12.4": {"path": "b1/cuda.zip", "sha256": "aa11"},
               ")" + t + R"(": {"path": "b1/cpu.zip", "sha256": "cc33"}},
        "b2": {")" + t + R"(-cuda-13.5": {"path": "b2/cuda135.zip"},
               ")" + t + R"(-cuda-12.4": {"path": "b2/cuda.zip", "sha256": "bb22"},
               ")" + t + R"(-vulkan": {"path": "b2/vulkan.zip", "sha256": "dd44"},
               ")" + t + R"(": {"path": "b2/cpu.zip", "sha256": "cc33"}},
        "b5": "not an object"}}})");
    if (!m) throw std::runtime_error(m.error().to_string());
    return std::move(*m);
}

TEST(ManifestLookupTest, DefaultAndMinimumVersions) {
    const auto m = fixture();
    EXPECT_EQ(*default_version(m, "engines", "llama-cpp"), "b2");
    EXPECT_EQ(default_version(m, "engines", "whisper-cpp").error().to_string(),
              "artifact store: no default version for engines/whisper-cpp in manifest");
    EXPECT_EQ(default_version(m, "engines", "mlx-server").error().to_string(),
              "artifact store: no default version for engines/mlx-server in manifest");

    EXPECT_EQ(required_strell_version(m, "engines", "llama-cpp", "b1", STRELL_VERSION), std::nullopt);
    EXPECT_EQ(required_strell_version(m, "engines", "llama-cpp", "b2", STRELL_VERSION), std::nullopt) << "equal";
    EXPECT_EQ(required_strell_version(m, "engines", "llama-cpp", "b3", STRELL_VERSION), "99.0.0");
    EXPECT_EQ(required_strell_version(m, "engines", "llama-cpp", "b4", STRELL_VERSION), std::nullopt) << "a number";
}

TEST(ManifestLookupTest, ResolveTakesTheFirstListedCandidate) {
    const auto m = fixture();
    const std::string t = tag();
    const struct {
        const char* name;
        const char* version;
        std::vector<std::string> candidates;
        std::string build;  // empty: fails with `error`
        std::string error;
    } cases[] = {
        {"first listed wins", "b2", {t + "-cuda-12.4", t}, t + "-cuda-12.4", ""},
        {"unlisted passed over", "b1", {t + "-vulkan", t}, t, ""},
        {"first listed malformed", "b2", {t + "-cuda-13.5", t}, "",
         "artifact store: manifest engines/llama-cpp/b2/" + t + "-cuda-13.5 missing path/sha256"},
        {"none listed", "b1", {t + "-vulkan"}, "",
         "artifact store: engines/llama-cpp/b1: no artifact for " + t + " in the store"},
        {"no candidates", "b1", {}, "", "artifact store: engines/llama-cpp/b1: no artifact for " + t + " in the store"},
        {"version not an object", "b5", {t}, "", "artifact store: engines/llama-cpp/b5: no artifact for " + t + " in the store"},
        {"version absent", "b9", {t}, "", "artifact store: engines/llama-cpp/b9 not in manifest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = resolve_artifact(m, "engines", "llama-cpp", c.version, c.candidates);
        if (!c.build.empty()) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->build, c.build);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().to_string(), c.error);
        }
    }
    auto chosen = resolve_artifact(m, "engines", "llama-cpp", "b2", {t + "-vulkan"});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->ref, (ArtifactRef{"b2/vulkan.zip", "dd44"}));
}

TEST(ManifestLookupTest, BuildsByDigestAndFlavour) {
    const auto m = fixture();
    const std::string t = tag();
    EXPECT_EQ(build_for_sha256(m, "engines", "llama-cpp", "cc33"), t) << "b1 comes first";
    EXPECT_EQ(build_for_sha256(m, "engines", "llama-cpp", "bb22"), t + "-cuda-12.4");
    EXPECT_EQ(build_for_sha256(m, "engines", "llama-cpp", "CC33"), std::nullopt) << "case matters";
    EXPECT_EQ(build_for_sha256(m, "engines", "whisper-cpp", "cc33"), std::nullopt);
    // Two builds shipping the same bytes: the first, unless the other is named.
    auto same = read_manifest(R"({"schema": 1, "engines": {"llama-cpp": {"b1": {")" + t +
                              R"(-vulkan": {"path": "v", "sha256": "ee55"}, ")" + t +
                              R"(": {"path": "c", "sha256": "ee55"}}}}})");
    ASSERT_TRUE(same);
    EXPECT_EQ(build_for_sha256(*same, "engines", "llama-cpp", "ee55"), t + "-vulkan");
    EXPECT_EQ(build_for_sha256(*same, "engines", "llama-cpp", "ee55", t), t);
    EXPECT_EQ(build_for_sha256(*same, "engines", "llama-cpp", "ee55", t + "-cuda-12.4"), t + "-vulkan");
    EXPECT_EQ(build_sha256(m, "engines", "llama-cpp", "b2", t + "-vulkan"), "dd44");
    EXPECT_EQ(build_sha256(m, "engines", "llama-cpp", "b2", t + "-cuda-13.5"), std::nullopt);

    const struct {
        std::string name;
        std::string flavour;
    } flavours[] = {{t + "-cuda-12.4", "cuda-12.4"}, {t, ""}, {t + "--vulkan", "vulkan"}, {t + "cuda", "cuda"},
                    {"windows-x64-cuda-12.4", ""}};
    for (const auto& f : flavours) EXPECT_EQ(build_flavour(f.name), f.flavour) << f.name;
}

TEST(ManifestLookupTest, CandidatesLeaveOutWhatPairsRuleOut) {
    const auto m = fixture();
    const std::string t = tag();
    const std::vector<std::string> all = {"-cuda-13.5", "-cuda-12.4", "-vulkan", ""};
    const struct {
        const char* name;
        std::vector<UnusablePair> pairs;
        std::vector<std::string> want;
    } cases[] = {
        {"no pairs", {}, {t + "-cuda-13.5", t + "-cuda-12.4", t + "-vulkan", t}},
        {"a pair without digest", {{"cuda-12.4", std::nullopt}}, {t + "-cuda-13.5", t + "-vulkan", t}},
        {"a pair with this digest", {{"vulkan", "dd44"}}, {t + "-cuda-13.5", t + "-cuda-12.4", t}},
        {"a pair with another digest", {{"vulkan", "old"}}, {t + "-cuda-13.5", t + "-cuda-12.4", t + "-vulkan", t}},
        {"no digest in the manifest keeps it", {{"cuda-13.5", std::nullopt}},
         {t + "-cuda-13.5", t + "-cuda-12.4", t + "-vulkan", t}},
        {"the CPU build stays", {{"", std::nullopt}}, {t + "-cuda-13.5", t + "-cuda-12.4", t + "-vulkan", t}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(candidate_builds(all, c.pairs, m, "engines", "llama-cpp", "b2"), c.want);
    }

    const std::vector<UnusablePair> vulkan_bad = {{"vulkan", "dd44"}, {"cuda-12.4", std::nullopt}};
    const std::vector<std::string> every = {t + "-cuda-13.5", t + "-cuda-12.4", t + "-vulkan", t};
    EXPECT_EQ(candidate_builds_for_staged(all, vulkan_bad, std::nullopt, "dd44"), every);
    EXPECT_EQ(candidate_builds_for_staged(all, vulkan_bad, t + "-vulkan", std::nullopt), every);
    EXPECT_EQ(candidate_builds_for_staged(all, vulkan_bad, t + "-vulkan", "dd44"),
              (std::vector<std::string>{t + "-cuda-13.5", t + "-cuda-12.4", t}));
    EXPECT_EQ(candidate_builds_for_staged(all, vulkan_bad, t + "-vulkan", "other"), every);
    EXPECT_EQ(candidate_builds_for_staged(all, vulkan_bad, t + "-cuda-12.4", "any"),
              (std::vector<std::string>{t + "-cuda-13.5", t + "-vulkan", t}));
}

}  // namespace
}  // namespace strell_core::store
