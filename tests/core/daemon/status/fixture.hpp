/*
 * Builds two fixed status snapshots, one with most members filled and one nearly empty, and gives
 * the path and the raw bytes of stored files to compare with. Each builder returns a fresh record
 * by value, so a test may change its copy without affecting another. The values are constants with
 * no clock or machine data in them, so the same record comes out on each run.
 */
#pragma once
// Status records shared by the tests of this folder, and the golden files.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/daemon/status/snapshot.hpp"

namespace status_fixture {

namespace st = strell_core::daemon::status;

// STRELL_SOURCE_DIR has to come from the build as a string literal, since it is joined into a path
// here.
inline std::filesystem::path golden_dir() {
    return std::filesystem::path(STRELL_SOURCE_DIR) / "tests/core/daemon/status/golden";
}

// Binary mode keeps line endings as they are on disk, so a comparison sees the exact bytes. A file
// that can't be opened gives an empty string and no error, so a wrong path shows up as a text
// mismatch.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A device serving one language model, downloading a second whose first
// load failed before, with a speech model that waits its turn, a classifier,
// two GPUs, a routing policy with backups and live states, and a refused
// later policy.
inline st::StatusSnapshot busy_device() {
    st::StatusSnapshot s;
    s.version = "2.5.3";
    s.edition = "desktop";
    s.phase = st::Phase::Deploying;

    st::EngineHealth llm;
    llm.kind = "llm";
    llm.running = true;
    llm.models = {"qwen-coder", "llama-small"};
    // Contexts and budgets are keyed by pipeline id, while the models list above holds aliases.
    // The p-coder numbers are repeated in the serving model below, so change both places together.
    llm.contexts = {{"p-coder", 32768}, {"p-llama", 8192}};
    llm.budgets = {{"p-coder", 2147483648}, {"p-llama", 536870912}};
    llm.left_out = {{"mlx-model", "an MLX model serves only on Apple silicon Macs; left out"}};
    llm.build = "cuda-12";
    st::EngineHealth stt;
    stt.kind = "stt";
    stt.running = false;
    stt.models = {"whisper-base"};
    stt.error = "it stopped right after starting";
    // The engines are copied in here, so later edits to llm or stt would not reach the snapshot.
    s.engines = {llm, stt};

    s.update_available = "2.6.0";
    s.device = st::DeviceView{"dev-7f3a", "Studio PC"};

    st::ModelView serving;
    serving.pipeline_id = "p-coder";
    serving.model_name = "qwen2.5-coder-7b-q4.gguf";
    serving.display_name = "Qwen 2.5 Coder 7B";
    serving.alias = "qwen-coder";
    serving.installed = true;
    serving.serving = true;
    serving.port = 8100;
    serving.context = 32768;
    serving.context_source = "device";
    serving.context_budget = 2147483648;
    // The third value is keep_loaded and the first is the context.
    serving.settings = st::ModelSettings{32768, true, false};
    serving.size_bytes = 4683073536;
    serving.state = st::LoadState::Loaded;
    // A quarter of a second is exact in binary, so the fraction survives writing and reading
    // without rounding.
    serving.state_since = 1760000123.25;
    serving.layers_on_gpu = 28;
    serving.layers = 29;
    serving.tools = true;

    st::ModelView downloading;
    downloading.pipeline_id = "p-llama";
    downloading.model_name = "llama-3.2-3b-q4.gguf";
    downloading.installed = false;
    downloading.serving = false;
    // The rate is shown rounded to 3500000 bytes per second. The time left comes from the
    // unrounded rate: 1000000000 / 3456789 is about 289.3 s, which goes up to 290.
    downloading.progress = st::progress_view(42, 3'456'789.0, 1'000'000'000);
    downloading.context_source = "control";
    // Settings that are present but empty, which is not the same as no settings: they are written
    // as an empty object, while the speech model below has none at all.
    downloading.settings = st::ModelSettings{};
    downloading.backup = true;
    downloading.alias = "llama-small";
    downloading.state = st::LoadState::Starting;
    downloading.state_since = 1760000100.0;

    st::ModelView failed;
    failed.pipeline_id = "p-mistral";
    failed.model_name = "mistral-7b-q4.gguf";
    failed.alias = "mistral";
    failed.installed = true;
    failed.serving = true;
    failed.port = 8100;
    failed.context_source = "auto";
    // No context chosen but keep_loaded set, so the first setting is absent while another has a
    // value.
    failed.settings = st::ModelSettings{std::nullopt, false, true};
    failed.size_bytes = 4368439296;
    failed.state = st::LoadState::Failed;
    failed.load_error = "out of memory";
    failed.state_since = 1760000111.5;

    st::ModelView speech;
    speech.pipeline_id = "p-whisper";
    speech.model_name = "whisper-base.bin";
    speech.installed = false;
    speech.serving = false;
    speech.download_error = "the download stopped: connection reset";
    // Whole seconds, unlike state_since, which is a floating point number and may carry a
    // fraction.
    speech.retry_at = 1760000400;

    st::ModelView classifier;
    classifier.pipeline_id = "p-birds";
    classifier.model_name = "birds.onnx";
    classifier.installed = true;
    classifier.serving = true;
    classifier.inference = false;

    s.models = {serving, downloading, failed, speech, classifier};
    s.transport_connected = true;
    s.hostname = "STUDIO-PC";
    s.serve_port = 8100;
    s.lan_api = "http://192.168.1.20:8100";
    // The sizes are whole mebibytes: 12282 and 10240 for the first GPU, 12288 and 12000 for the
    // second.
    s.gpus = std::vector<st::GpuView>{{"CUDA0", "NVIDIA GeForce RTX 4070", 12878610432, 10737418240},
                                      {"CUDA1", "NVIDIA GeForce RTX 3060", 12884901888, 12582912000}};

    st::RoutingStatusReport routing;
    routing.policy_id = "pol-1";
    routing.revision = "r7";
    routing.override_active = false;
    routing.active_rule_id = "hot-cpu";
    routing.tripping = st::TrippingSignal{"device.cpu_pct", 93.5};
    routing.last_placement = "local qwen-coder";
    // The first entry fills each field, with the active rule's id as its second one. The other
    // leaves two of them out, so both forms of the optional fields are covered. Each braced list
    // of name and value pairs becomes a JSON object.
    routing.failing_destinations = {
        st::FailingDestination{boost::json::value{{"kind", "key"}, {"key_id", "k-1"}, {"provider", "openai"},
                                                  {"model", "gpt-4.1"}},
                               "hot-cpu", "auth", 1759999800},
        st::FailingDestination{boost::json::value{{"kind", "peer"}, {"device_id", "dev-2"}, {"model", "m"}},
                               std::nullopt, "peer_offline", std::nullopt}};
    routing.missing_backups = {"p-gone"};
    s.routing = routing;

    s.connect_revision = 12;
    // The verdict is written by hand, not worked out from the problems, so it stays the same
    // whatever the time is. The newer problem comes first.
    s.health = st::Health{st::Verdict::Errors,
                          {"only 312 MB free on the disk Strell uses"},
                          {st::Problem{1760000110, st::Severity::Error, "model load failed", 3},
                           st::Problem{1759990000, st::Severity::Warning, "update check failed", 1}}};

    // The steps cover the kinds local, cloud and peer, and each step sets just the members that
    // suit its kind. The four also carry four different destination states.
    st::RouteView route;
    route.revision = "r7";
    st::RouteStep local;
    local.kind = "local";
    local.model = "qwen-coder";
    local.now = st::DestinationState::InUse;
    st::RouteStep cloud;
    cloud.kind = "cloud";
    cloud.provider = "OpenAI";
    cloud.model = "gpt-4.1";
    cloud.now = st::DestinationState::Failing;
    st::RouteStep peer;
    peer.kind = "peer";
    peer.model = "m";
    peer.endpoint = "http://192.168.1.30:8100";
    peer.now = st::DestinationState::Unavailable;
    peer.trouble = st::PeerTrouble::Silent;
    st::RouteStep backup;
    backup.kind = "local";
    backup.pipeline_id = "p-llama";
    backup.model = "llama-small";
    backup.now = st::DestinationState::Ready;
    route.steps = {local, cloud, peer, backup};
    route.rules = true;
    route.refused = st::RoutingRefusal{"r8", "invalid routing_policy: routing policy has duplicate rule id: a"};
    s.route = route;
    return s;
}

// A record with every optional member nothing and every list empty.
inline st::StatusSnapshot bare_device() {
    // Only the version, the phase and the port are set. The rest is whatever the record's own
    // defaults are, so a changed default shows in tests that use this record.
    st::StatusSnapshot s;
    s.version = "2.5.3";
    s.phase = st::Phase::NeedsSetup;
    s.serve_port = 8100;
    return s;
}

}  // namespace status_fixture
