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

}  // namespace

std::string build_checked_key(const std::string& digest, const std::string& flavour,
                              const std::optional<std::string>& driver) {
    return digest + " " + flavour + " " + driver.value_or("");
}

boost::asio::awaitable<Result<std::optional<std::string>>> choose_engine_build(fs::path data_root, http::Client client,
                                                                               EngineBuildStore& store,
                                                                               runtime::BlockingPool& pool) {
    runtime::Semaphore::Permit held = co_await engine_build_lock().acquire();

    const fs::path engine_dir = paths::engines_dir(data_root, "llm");
    const fs::path build_dir = engine_dir / "llama";
    const std::optional<std::string> pin = store::engine_build_pin();

    store::GpuProbeSummary device;
    if (!pin) {
        auto facts_job = [&store] { return store.device_builds(); };
        try {
            device = co_await pool.run(std::move(facts_job));
        } catch (...) {
            device = store::GpuProbeSummary{};
        }
    }

    auto read_name_job = [&store, build_dir] { return store.read_artifact_build(build_dir); };
    const std::optional<std::string> before = co_await pool.run(read_name_job);

    std::vector<SkipEntry> failed;
    std::vector<SkipEntry> skip;
    bool accepted = false;
    for (std::size_t attempt = 0; attempt < device.gpu_builds + 1 && !accepted; ++attempt) {
        if (!pin) {
            std::vector<SkipEntry> records;
            auto records_job = [&store, data_root, driver = device.driver] {
                return store.unusable_builds(data_root, driver);
            };
            try {
                records = co_await pool.run(std::move(records_job));
            } catch (...) {
                records.clear();
            }
            skip = with_failed(std::move(records), failed);
        } else {
            skip = failed;
        }

        std::string component = "llama-cpp";
        UnpackRoutine unpack = unpack_engine_archive;
        Result<void> installed = co_await store.ensure_engine_artifact(client, std::move(component), pin, build_dir,
                                                                       skip, std::move(unpack));
        if (!installed) co_return unexpected(std::move(installed).error());

        const std::optional<std::string> now = co_await pool.run(read_name_job);
        if (!before || *before != now.value_or("")) {
            auto forget_job = [&store] { store.forget_gpus_seen(); };
            try {
                co_await pool.run(std::move(forget_job));
            } catch (...) {
            }
        }
        if (pin) {
            accepted = true;
            break;
        }

        const std::string flavour(store::build_flavour(now.value_or("")));
        auto digest_job = [&store, build_dir] { return store.read_artifact_sha256(build_dir).value_or(""); };
        const std::string digest = co_await pool.run(std::move(digest_job));

        if (skip_matches(skip, flavour, digest)) {
            LOG_WARN(kBuildsTarget,
                     "no other engine build could be fetched; starting the installed one, which this device couldn't "
                     "run before",
                     {"build", flavour});
            accepted = true;
            break;
        }
        const std::optional<std::string_view> kind = gpu_kind_of(flavour);
        if (!kind) {
            accepted = true;
            break;
        }

        const std::string key = build_checked_key(digest, flavour, device.driver);
        std::optional<std::string> marker;
        auto marker_job = [&store, build_dir] { return store.read_build_checked(build_dir); };
        try {
            marker = co_await pool.run(std::move(marker_job));
        } catch (...) {
            marker.reset();
        }
        if (marker && *marker == key) {
            accepted = true;
            break;
        }

        gpu::DeviceCheck check;
        auto check_job = [&store, build_dir, gpu = *kind] { return store.check_build_gpu(build_dir, gpu); };
        try {
            check = co_await pool.run(std::move(check_job));
        } catch (...) {
            check = gpu::DeviceCheck{};
        }
        if (check.outcome == gpu::DeviceCheck::Outcome::Seen) {
            auto write_job = [&store, build_dir, key] { store.write_build_checked(build_dir, key); };
            try {
                co_await pool.run(std::move(write_job));
            } catch (...) {
            }
            accepted = true;
            break;
        }
        if (check.outcome == gpu::DeviceCheck::Outcome::NotRun) {
            accepted = true;
            break;
        }
        if (check.gpu_failure) {
            LOG_WARN(kBuildsTarget, "this engine build can't use the GPU here; trying the next", {"build", flavour},
                     {"why", check.reason});
            std::optional<std::string> not_kept;
            auto record_job = [&store, data_root, flavour, digest, driver = device.driver, text = check.reason] {
                auto r = store.record_unusable_build(data_root, flavour, digest, driver, text);
                return r ? std::optional<std::string>() : std::optional<std::string>(r.error().to_string());
            };
            try {
                not_kept = co_await pool.run(std::move(record_job));
            } catch (const std::exception& e) {
                not_kept = e.what();
            } catch (...) {
                not_kept = "the record's task failed";
            }
            if (not_kept)
                LOG_WARN(kBuildsTarget, "unusable engine build not kept; it's checked again at the next start",
                         {"error", *not_kept});
        } else {
            LOG_WARN(kBuildsTarget,
                     "this engine build couldn't list its GPUs; trying the next, and this one again at the next start",
                     {"build", flavour}, {"why", check.reason});
        }
        failed.push_back(SkipEntry{flavour, std::nullopt});
    }
    if (!accepted) LOG_WARN(kBuildsTarget, "no engine build passed its GPU check; starting the last one fetched");

    std::string swap_component = "llama-swap";
    std::optional<std::string> no_pin;
    std::vector<SkipEntry> no_skip;
    UnpackRoutine swap_unpack = unpack_engine_archive;
    Result<void> swap = co_await store.ensure_engine_artifact(client, std::move(swap_component), std::move(no_pin),
                                                              engine_dir, std::move(no_skip), std::move(swap_unpack));
    if (!swap) co_return unexpected(std::move(swap).error());

    const std::optional<std::string> name = co_await pool.run(read_name_job);
    LOG_INFO(kBuildsTarget, "model engine build", {"build", name.value_or("unknown")},
             {"driver", device.driver.value_or("none")}, {"pinned", pin.has_value()}, {"skipped", joined_flavours(skip)});
    co_return name;
}

}  // namespace strell_core::engines::llm
