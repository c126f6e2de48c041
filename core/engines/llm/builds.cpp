#include "core/engines/llm/builds.hpp"

#include <algorithm>

#include "core/engines/unpack.hpp"
#include "core/log/log.hpp"
#include "core/settings/paths.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/semaphore.hpp"
#include "core/store/build_pin.hpp"

namespace strell_core::engines::llm {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBuildsTarget = "strell_core::engines::llm::builds";

const runtime::Semaphore& engine_build_lock() {
    static const runtime::Semaphore* lock = new runtime::Semaphore(1);  // lives for the process
    return *lock;
}

// The entries of `skip` with the failed ones appended, a flavour-wide entry
// counting as present when the same flavour-wide entry is there already.
std::vector<SkipEntry> with_failed(std::vector<SkipEntry> skip, const std::vector<SkipEntry>& failed) {
    for (const auto& f : failed)
        if (std::find(skip.begin(), skip.end(), f) == skip.end()) skip.push_back(f);
    return skip;
}

bool skip_matches(const std::vector<SkipEntry>& skip, const std::string& flavour, const std::string& digest) {
    return std::any_of(skip.begin(), skip.end(), [&](const SkipEntry& e) {
        return e.flavour == flavour && (!e.sha256 || *e.sha256 == digest);
    });
}

// The device kind a GPU build's listing must show; none for other builds
// (the plain CPU build among them), which need no check.
std::optional<std::string_view> gpu_kind_of(std::string_view flavour) {
    if (flavour.rfind("cuda", 0) == 0) return "CUDA";
    if (flavour == "vulkan") return "Vulkan";
    return std::nullopt;
}

std::string joined_flavours(const std::vector<SkipEntry>& skip) {
    std::string out;
    for (const auto& e : skip) {
        if (!out.empty()) out += ", ";
        out += e.flavour;
    }
    return out;
}

// One choice of the llama-cpp build: where it goes, the pinned build if
// any, and the device's GPU builds (none looked up under a pin).
struct BuildSearch {
    fs::path data_root;
    fs::path build_dir;
    std::optional<std::string> pin;
    EngineBuildStore& store;
    runtime::BlockingPool& pool;
    store::GpuProbeSummary device;
};

// Runs `job` on the pool; `fallback` when it throws.
template <class Job, class T>
boost::asio::awaitable<T> on_pool_or(runtime::BlockingPool& pool, Job job, T fallback) {
    try {
        co_return co_await pool.run(std::move(job));
    } catch (...) {
        co_return fallback;
    }
}

boost::asio::awaitable<std::optional<std::string>> installed_build_name(const BuildSearch& s) {
    auto job = [&store = s.store, dir = s.build_dir] { return store.read_artifact_build(dir); };
    co_return co_await s.pool.run(std::move(job));
}

// The builds not to install: those recorded unusable with this driver
// (none under a pin) and the ones this choice found failing.
boost::asio::awaitable<std::vector<SkipEntry>> builds_to_skip(const BuildSearch& s, const std::vector<SkipEntry>& failed) {
    if (s.pin) co_return failed;
    auto job = [&store = s.store, root = s.data_root, driver = s.device.driver] {
        return store.unusable_builds(root, driver);
    };
    std::vector<SkipEntry> none;
    std::vector<SkipEntry> records = co_await on_pool_or(s.pool, std::move(job), std::move(none));
    co_return with_failed(std::move(records), failed);
}

// Installs the llama-cpp build the store offers past `skip`, and gives its
// name; a build that isn't the one installed before makes the GPUs be
// listed again.
boost::asio::awaitable<Result<std::optional<std::string>>> install_llama_cpp(const BuildSearch& s, http::Client client,
                                                                             const std::vector<SkipEntry>& skip,
                                                                             const std::optional<std::string>& before) {
    std::string component = "llama-cpp";
    UnpackRoutine unpack = unpack_engine_archive;
    Result<void> installed =
        co_await s.store.ensure_engine_artifact(client, std::move(component), s.pin, s.build_dir, skip, std::move(unpack));
    if (!installed) co_return unexpected(std::move(installed).error());
    std::optional<std::string> now = co_await installed_build_name(s);
    if (!before || *before != now.value_or("")) {
        auto forget = [&store = s.store] {
            store.forget_gpus_seen();
            return true;
        };
        (void)co_await on_pool_or(s.pool, std::move(forget), false);
    }
    co_return now;
}

// Records the installed build as unusable with this driver; a record that
// can't be kept is told, and the build is checked again at the next start.
boost::asio::awaitable<void> record_unusable(const BuildSearch& s, std::string flavour, std::string digest,
                                             std::string reason) {
    std::optional<std::string> not_kept;
    auto record_job = [&store = s.store, root = s.data_root, flavour, digest, driver = s.device.driver, reason] {
        auto r = store.record_unusable_build(root, flavour, digest, driver, reason);
        return r ? std::optional<std::string>() : std::optional<std::string>(r.error().to_string());
    };
    try {
        not_kept = co_await s.pool.run(std::move(record_job));
    } catch (const std::exception& e) {
        not_kept = e.what();
    } catch (...) {
        not_kept = "the record's task failed";
    }
    if (not_kept)
        LOG_WARN(kBuildsTarget, "unusable engine build not kept; it's checked again at the next start", {"error", *not_kept});
}

// Whether the installed build serves here: a pinned build, one that no
// other build could replace, a build without a GPU to check, one checked
// before with this driver, or one whose GPU check saw its device or didn't
// run. Else the build to pass over next (a failed GPU check is recorded).
boost::asio::awaitable<std::optional<SkipEntry>> check_installed_build(const BuildSearch& s,
                                                                     const std::optional<std::string>& name,
                                                                     const std::vector<SkipEntry>& skip) {
    if (s.pin) co_return std::nullopt;
    const std::string flavour(store::build_flavour(name.value_or("")));
    auto digest_job = [&store = s.store, dir = s.build_dir] { return store.read_artifact_sha256(dir).value_or(""); };
    const std::string digest = co_await s.pool.run(std::move(digest_job));
    if (skip_matches(skip, flavour, digest)) {
        LOG_WARN(kBuildsTarget,
                 "no other engine build could be fetched; starting the installed one, which this device couldn't "
                 "run before",
                 {"build", flavour});
        co_return std::nullopt;
    }
    const std::optional<std::string_view> kind = gpu_kind_of(flavour);
    if (!kind) co_return std::nullopt;

    const std::string key = build_checked_key(digest, flavour, s.device.driver);
    auto marker_job = [&store = s.store, dir = s.build_dir] { return store.read_build_checked(dir); };
    std::optional<std::string> unread;
    const std::optional<std::string> marker = co_await on_pool_or(s.pool, std::move(marker_job), std::move(unread));
    if (marker && *marker == key) co_return std::nullopt;

    auto check_job = [&store = s.store, dir = s.build_dir, gpu = *kind] { return store.check_build_gpu(dir, gpu); };
    gpu::DeviceCheck not_run;
    const gpu::DeviceCheck check = co_await on_pool_or(s.pool, std::move(check_job), std::move(not_run));
    if (check.outcome == gpu::DeviceCheck::Outcome::Seen) {
        auto write_job = [&store = s.store, dir = s.build_dir, key] {
            store.write_build_checked(dir, key);
            return true;
        };
        (void)co_await on_pool_or(s.pool, std::move(write_job), false);
        co_return std::nullopt;
    }
    if (check.outcome == gpu::DeviceCheck::Outcome::NotRun) co_return std::nullopt;
    if (check.gpu_failure) {
        LOG_WARN(kBuildsTarget, "this engine build can't use the GPU here; trying the next", {"build", flavour},
                 {"why", check.reason});
        co_await record_unusable(s, flavour, digest, check.reason);
    } else {
        LOG_WARN(kBuildsTarget,
                 "this engine build couldn't list its GPUs; trying the next, and this one again at the next start",
                 {"build", flavour}, {"why", check.reason});
    }
    co_return SkipEntry{flavour, std::nullopt};
}

}  // namespace

std::string build_checked_key(const std::string& digest, const std::string& flavour,
                              const std::optional<std::string>& driver) {
    return digest + " " + flavour + " " + driver.value_or("");
}

boost::asio::awaitable<Result<std::optional<std::string>>> choose_engine_build(fs::path data_root, http::Client client,
                                                                               EngineBuildStore& store,
                                                                               runtime::BlockingPool& pool) {
    runtime::Semaphore::Permit held = co_await engine_build_lock().acquire();
    BuildSearch s{data_root, paths::engines_dir(data_root, "llm") / "llama", store::engine_build_pin(), store, pool, {}};
    if (!s.pin) {
        auto facts_job = [&store] { return store.device_builds(); };
        store::GpuProbeSummary none;
        s.device = co_await on_pool_or(pool, std::move(facts_job), std::move(none));
    }
    const std::optional<std::string> before = co_await installed_build_name(s);

    // Each GPU build in turn until one serves, then the plain one.
    std::vector<SkipEntry> failed;
    std::vector<SkipEntry> skip;
    std::optional<std::string> name;
    bool accepted = false;
    for (std::size_t attempt = 0; attempt < s.device.gpu_builds + 1 && !accepted; ++attempt) {
        skip = co_await builds_to_skip(s, failed);
        auto installed = co_await install_llama_cpp(s, client, skip, before);
        if (!installed) co_return unexpected(std::move(installed).error());
        name = std::move(*installed);
        std::optional<SkipEntry> passed_over = co_await check_installed_build(s, name, skip);
        accepted = !passed_over;
        if (passed_over) failed.push_back(std::move(*passed_over));
    }
    if (!accepted) LOG_WARN(kBuildsTarget, "no engine build passed its GPU check; starting the last one fetched");

    std::string swap_component = "llama-swap";
    std::optional<std::string> no_pin;
    fs::path engine_dir = paths::engines_dir(data_root, "llm");
    std::vector<SkipEntry> no_skip;
    UnpackRoutine swap_unpack = unpack_engine_archive;
    Result<void> swap = co_await store.ensure_engine_artifact(client, std::move(swap_component), std::move(no_pin),
                                                              std::move(engine_dir), std::move(no_skip), std::move(swap_unpack));
    if (!swap) co_return unexpected(std::move(swap).error());

    LOG_INFO(kBuildsTarget, "model engine build", {"build", name.value_or("unknown")},
             {"driver", s.device.driver.value_or("none")}, {"pinned", s.pin.has_value()}, {"skipped", joined_flavours(skip)});
    co_return name;
}

}  // namespace strell_core::engines::llm
