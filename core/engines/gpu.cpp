/*
 * Finds out which GPUs a llama-server build can use and how much memory they have free, by running
 * the program with --list-devices and parsing its text. refresh_gpus and check_build_devices run
 * that command one at a time under the listing mutex and save the result through store_gpus.
 * Readers such as gpu_memory_for_sizing take a copy of the saved list and never start a listing.
 * The time of the last listing is kept beside the list and limits how often refresh_gpus runs the
 * program.
 */
#include "core/engines/gpu.hpp"

#include <mutex>
#include <thread>

#include "core/base/decimal.hpp"
#include "core/engines/saturating.hpp"
#include "core/log/log.hpp"
#include "core/platform/env.hpp"
#include "core/platform/executable.hpp"
#include "core/platform/process_helper.hpp"
#include "core/store/unusable_builds.hpp"
#include "core/base/text.hpp"

namespace strell_core::engines::gpu {

namespace {

constexpr std::string_view kGpuTarget = "strell_core::engines::gpu";
constexpr std::uint64_t kLargestMib = 1ull << 44;

struct SeenGpus {
    // Held across one whole listing; taken before the other two.
    std::mutex listing;
    std::mutex mu;
    GpuList list;
    std::mutex time_mu;
    std::optional<runtime::Clock::SteadyTime> listed_at;
};

SeenGpus& seen() {
    static SeenGpus s;
    return s;
}

std::uint64_t usable_sum(const std::vector<GpuView>& gpus) {
    std::uint64_t sum = 0;
    for (const auto& g : gpus) sum = sat_add(sum, floor_sub(g.free_bytes, kReservedPerGpu));
    return sum;
}

void set_listing_time(std::optional<runtime::Clock::SteadyTime> t) {
    std::lock_guard lk(seen().time_mu);
    seen().listed_at = t;
}

std::optional<std::uint64_t> parse_mib(std::string_view s) {
    return decimal::parse_unsigned(text::trim_ascii_space(s), kLargestMib);
}

// The name may itself hold colons or parentheses, so the device ends at the first ": " and the
// figures start at the last " (". "GPU0: Card (A) (8192 MiB, 8000 MiB free)" gives device GPU0,
// name "Card (A)", total 8192 and free 8000. Lines of another shape give nothing, as does a total
// of 0.
std::optional<GpuView> parse_device_line(std::string_view line) {
    line = text::trim_ascii_space(line);
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view device = line.substr(0, colon);
    const std::string_view rest = line.substr(colon + 2);
    const auto paren = rest.rfind(" (");
    if (paren == std::string_view::npos) return std::nullopt;
    std::string_view figures = rest.substr(paren + 2);
    constexpr std::string_view kEnding = " MiB free)";
    if (figures.size() < kEnding.size() || figures.substr(figures.size() - kEnding.size()) != kEnding)
        return std::nullopt;
    figures.remove_suffix(kEnding.size());
    const auto split = figures.find(" MiB, ");
    if (split == std::string_view::npos) return std::nullopt;
    const auto total = parse_mib(figures.substr(0, split));
    const auto free = parse_mib(figures.substr(split + 6));
    if (!total || !free || *total == 0) return std::nullopt;
    return GpuView{std::string(device), std::string(rest.substr(0, paren)), *total * kBytesPerMib,
                   *free * kBytesPerMib};
}

std::string last_non_blank_line(std::string_view text) {
    std::string last;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text::trim_ascii_space(text.substr(0, end));
        if (!line.empty()) last = std::string(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return last;
}

}  // namespace

// Doesn't take the listing mutex, because callers here already hold it and a std::mutex can't be
// locked twice by one thread.
void store_gpus(std::vector<GpuView> gpus, const runtime::Clock& clock) {
    {
        // Declared before the lock, so the old list swapped into it is destroyed after mu is
        // released.
        GpuList next(std::move(gpus));
        std::lock_guard lk(seen().mu);
        seen().list.swap(next);
    }
    set_listing_time(clock.now());
}

void forget_gpus() {
    // Waits for a running listing to finish; otherwise that listing could store its result just
    // after the list was cleared.
    std::lock_guard listing(seen().listing);
    {
        GpuList gone;
        std::lock_guard lk(seen().mu);
        seen().list.swap(gone);
    }
    set_listing_time(std::nullopt);
}

GpuList gpus_seen() {
    std::lock_guard lk(seen().mu);
    return seen().list;
}

std::optional<GpuMemory> memory_totals(const GpuList& gpus) {
    if (!gpus) return std::nullopt;
    const std::uint64_t sum = usable_sum(*gpus);
    if (sum == 0) return std::nullopt;
    GpuMemory out{sum, {}};
    for (const auto& g : *gpus) out.names.push_back(g.name);
    return out;
}

// Unlike memory_totals, gives 0 and not nothing when GPUs exist but have no usable memory left, so
// callers can tell a full GPU from none.
std::optional<std::uint64_t> memory_for_sizing(const GpuList& gpus) {
    if (!gpus || gpus->empty()) return std::nullopt;
    return usable_sum(*gpus);
}

std::optional<GpuMemory> gpu_memory_totals() { return memory_totals(gpus_seen()); }
std::optional<std::uint64_t> gpu_memory_for_sizing() { return memory_for_sizing(gpus_seen()); }

platform::Command list_devices_command(const std::filesystem::path& folder) {
    platform::Command cmd(folder / ("llama-server" + std::string(platform::kExeSuffix)), {"--list-devices"});
    // The build's own libraries lie beside the program.
    std::string library_path = folder.string();
    // The build's folder goes first so that its libraries win over any of the same name in the
    // earlier entries, which stay searchable behind it.
    if (auto earlier = platform::env_nonempty_text("LD_LIBRARY_PATH")) library_path += ":" + *earlier;
    cmd.env["LD_LIBRARY_PATH"] = library_path;
    cmd.stdout_stream = platform::Stdio::pipe();
    cmd.stderr_stream = platform::Stdio::pipe();
    return cmd;
}

std::vector<GpuView> parse_device_list(std::string_view text) {
    std::vector<GpuView> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (auto gpu = parse_device_line(text.substr(0, end))) out.push_back(std::move(*gpu));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

void refresh_gpus(const std::filesystem::path& folder, std::chrono::nanoseconds interval,
                  GpuListingSettings settings) {
    std::lock_guard listing(seen().listing);
    const auto now = settings.clock->now();
    {
        std::lock_guard lk(seen().time_mu);
        // Tested after the listing mutex is taken, so a caller that waited for another's listing
        // sees its fresh time and returns. A stamp later than now doesn't count as recent.
        if (seen().listed_at && now >= *seen().listed_at && now - *seen().listed_at < interval) return;
    }
    auto output = platform::run_for_output(list_devices_command(folder), settings.listing_limit);
    if (!output) {
        LOG_INFO(kGpuTarget, "GPU memory not read; sizing models by system memory");
        // A failure is stamped too, so the next attempt waits out the interval; the list saved
        // earlier stays as it is.
        set_listing_time(settings.clock->now());
        return;
    }
    std::vector<GpuView> gpus = parse_device_list(*output);
    if (gpus.empty()) LOG_INFO(kGpuTarget, "no GPU found; sizing models by system memory");
    for (const auto& g : gpus)
        LOG_INFO(kGpuTarget, "GPU memory", {"device", g.device}, {"name", g.name},
                 {"total_mib", static_cast<unsigned long long>(g.total_bytes / kBytesPerMib)},
                 {"free_mib", static_cast<unsigned long long>(g.free_bytes / kBytesPerMib)});
    store_gpus(std::move(gpus), *settings.clock);
}

DeviceCheck check_build_devices(const std::filesystem::path& folder, std::string_view prefix,
                                GpuListingSettings settings) {
    std::lock_guard listing(seen().listing);
    auto out = platform::run_command_with_timeout(list_devices_command(folder), settings.listing_limit);
    if (!out) return DeviceCheck{};
    if (out->signal == 0 && out->exit_code == 0) {
        std::vector<GpuView> gpus = parse_device_list(out->stdout_text);
        for (const auto& g : gpus) {
            // The list is saved only when a device name starts with prefix. The move empties gpus,
            // to which g refers, so the return must follow at once.
            if (g.device.substr(0, prefix.size()) == prefix) {
                store_gpus(std::move(gpus), *settings.clock);
                return DeviceCheck{DeviceCheck::Outcome::Seen, {}, false};
            }
        }
        return DeviceCheck{DeviceCheck::Outcome::Failed, "llama-server found no " + std::string(prefix) + " device",
                           true};
    }
    const std::string status = out->signal != 0
                                   ? std::string("a signal")
                                   : "exit code " + std::to_string(static_cast<std::int32_t>(out->exit_code));
    const std::string line = store::redact_profile_folder(last_non_blank_line(out->stderr_text));
    // The message carries just the last non-blank line of the error output, after redaction, while
    // mark_build_unusable gets the whole text.
    return DeviceCheck{DeviceCheck::Outcome::Failed,
                       "llama-server couldn't list its devices (" + status + "): " + line,
                       store::mark_build_unusable(out->stderr_text).has_value()};
}

void start_gpu_probe(const std::filesystem::path& folder, GpuListingSettings settings) {
    std::error_code ec;
    const auto program = folder / ("llama-server" + std::string(platform::kExeSuffix));
    if (!std::filesystem::is_regular_file(program, ec)) return;
    // The thread outlives this call, so folder and settings are captured by copy.
    std::thread([folder, settings] { refresh_gpus(folder, kGpuRefreshInterval, settings); }).detach();
}

}  // namespace strell_core::engines::gpu
