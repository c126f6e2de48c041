/*
 * Reads the device's load, memory, disk, temperature and battery once for each call of sample. GPU
 * load is sought in the system's DRM figures first, then from NVIDIA's management library if it
 * was bound at construction, else from nvidia-smi. That program runs in its loop mode under a
 * thread of its own, which leaves the newest figure in an SmiWatch; the sampler reads it there and
 * starts the program again when it has gone stale. One mutex guards what the two share, and
 * children are waited for outside it. CPU usage is the difference between two calls, so the watch
 * keeps the last counters.
 */
#include "core/telemetry/gpu_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <thread>
#include <utility>

#include "core/platform/process.hpp"
#include "core/platform/process_tree.hpp"
#include "core/platform/shared_library.hpp"
#include "core/programs/process_utils.hpp"
#include "core/base/text.hpp"

namespace strell_core::telemetry {

namespace {

using SteadyTime = runtime::Clock::SteadyTime;

// A hottest reading outside these two bounds is taken as no reading.
constexpr float kColdest = -40.0f;
constexpr float kHottest = 150.0f;
constexpr double kBytesPerGib = 1073741824.0;
constexpr std::size_t kSmiReadBuffer = 8 * 1024;

// ---- the management library ----

// The five entry points, as the library exports them.
using NvmlReturn = int;
using NvmlDevice = struct NvmlDeviceOpaque*;
// Filled in by the library, so the order and types of the fields must stay as it defines them.
struct NvmlUtilization {
    unsigned int gpu;
    unsigned int memory;
};
constexpr NvmlReturn kNvmlSuccess = 0;
using NvmlInit = NvmlReturn (*)();
using NvmlShutdown = NvmlReturn (*)();
using NvmlGetCount = NvmlReturn (*)(unsigned int*);
using NvmlGetHandle = NvmlReturn (*)(unsigned int, NvmlDevice*);
using NvmlGetUtilization = NvmlReturn (*)(NvmlDevice, NvmlUtilization*);

// Owns one successful start of the library. The device handles and function pointers are valid
// only while the library is loaded and started, so they are kept together with it.
struct NvmlBinding {
    platform::SharedLibrary library;
    std::vector<NvmlDevice> devices;
    NvmlGetUtilization utilization = nullptr;
    NvmlShutdown shutdown = nullptr;

    NvmlBinding(platform::SharedLibrary lib, std::vector<NvmlDevice> d, NvmlGetUtilization u, NvmlShutdown s)
        : library(std::move(lib)), devices(std::move(d)), utilization(u), shutdown(s) {}
    // A copy would shut the library down a second time.
    NvmlBinding(const NvmlBinding&) = delete;
    NvmlBinding& operator=(const NvmlBinding&) = delete;
    // Runs before the members are destroyed, so the library is still loaded when its function is
    // called.
    ~NvmlBinding() { shutdown(); }
};

// Bound only when every entry point resolves, the library starts, counts
// its devices and hands out at least one of them.
std::unique_ptr<NvmlBinding> bind_nvml(const std::string& name) {
    auto lib = platform::SharedLibrary::open(name);
    if (!lib) return nullptr;
    auto init = reinterpret_cast<NvmlInit>(lib->symbol("nvmlInit_v2"));
    auto shutdown = reinterpret_cast<NvmlShutdown>(lib->symbol("nvmlShutdown"));
    auto count = reinterpret_cast<NvmlGetCount>(lib->symbol("nvmlDeviceGetCount_v2"));
    auto handle = reinterpret_cast<NvmlGetHandle>(lib->symbol("nvmlDeviceGetHandleByIndex_v2"));
    auto utilization = reinterpret_cast<NvmlGetUtilization>(lib->symbol("nvmlDeviceGetUtilizationRates"));
    // Checked before the library is started, so leaving here has nothing to undo.
    if (!init || !shutdown || !count || !handle || !utilization) return nullptr;
    if (init() != kNvmlSuccess) return nullptr;
    unsigned int devices = 0;
    // From here on each failing exit has to call shutdown itself; on success the binding's
    // destructor takes that over.
    if (count(&devices) != kNvmlSuccess) {
        shutdown();
        return nullptr;
    }
    std::vector<NvmlDevice> kept;
    for (unsigned int i = 0; i < devices; ++i) {
        NvmlDevice d = nullptr;
        // A device that gives no handle is left out, and the others are still watched.
        if (handle(i, &d) == kNvmlSuccess) kept.push_back(d);
    }
    if (kept.empty()) {
        shutdown();
        return nullptr;
    }
    return std::make_unique<NvmlBinding>(std::move(*lib), std::move(kept), utilization, shutdown);
}

// The busiest device, capped at 100; -1 when every call fails.
float nvml_figure(const NvmlBinding& nvml) {
    // Below any real figure, so an idle device at 0 still replaces it.
    float best = -1;
    for (NvmlDevice d : nvml.devices) {
        NvmlUtilization u{};
        if (nvml.utilization(d, &u) != kNvmlSuccess) continue;
        best = std::max(best, static_cast<float>(std::min(u.gpu, 100u)));
    }
    return best;
}

// ---- nvidia-smi ----

struct SmiSample {
    SteadyTime at;
    float value = -1;
};

// Shared by the sampler and the reading thread; one mutex around all of it,
// held only for short reads and writes.
struct SmiWatch {
    std::mutex mu;
    std::optional<platform::Child> child;
    // Not cleared when the program is started again, so the last figure serves until it is too
    // old.
    std::optional<SmiSample> latest;
    std::uint64_t started = 0;   // raised by the sampler before each start
    std::uint64_t finished = 0;  // raised by each thread as it ends, to its own generation
};

struct SmiStatus {
    bool running = false;
    bool fresh = false;
};

bool is_fresh(const SmiSample& s, SteadyTime now, std::chrono::seconds fresh_for) {
    // A sample dated after `now` is fresh: the reading thread may store one after the sampler has
    // read its clock. One exactly `fresh_for` old is stale.
    return s.at > now || now - s.at < fresh_for;
}

SmiStatus smi_status(SmiWatch& w, SteadyTime now, std::chrono::seconds fresh_for) {
    std::lock_guard lk(w.mu);
    SmiStatus s;
    if (w.child) {
        auto ended = w.child->try_wait();
        s.running = ended && !*ended;
    }
    s.fresh = w.latest && is_fresh(*w.latest, now, fresh_for);
    return s;
}

// Ends a child this process started and has not waited for yet (a finished
// one is only collected), with everything in its process group.
void end_and_collect(platform::Child& child) {
    // Once the status is known the child has been collected and its pid may belong to another
    // process, so nothing is signalled then.
    if (!child.status()) {
        auto ended = child.try_wait();
        // Must come before the wait, as nvidia-smi in loop mode does not end by itself and the
        // wait would block.
        if (ended && !*ended) platform::end_process_tree(child.pid(), child.leads_group());
    }
    (void)child.wait();
}

// Takes the stored child out, ends it and waits for it.
void stop_smi_watch(SmiWatch& w) {
    std::optional<platform::Child> child;
    {
        std::lock_guard lk(w.mu);
        // Whoever swaps the child out is the one who ends it; the reading thread then finds none.
        // The lock is released before the wait, because that thread needs it to finish.
        child.swap(w.child);
    }
    if (child) end_and_collect(*child);
}

void raise_finished(SmiWatch& w, std::uint64_t generation) {
    std::lock_guard lk(w.mu);
    // The larger of the two, so an older thread that ends late does not lower what a newer one has
    // reported.
    w.finished = std::max(w.finished, generation);
}

struct SmiRun {
    std::string program;
    std::uint32_t loop_seconds = 5;
    // Borrowed; it must outlive the reading thread, which stamps each sample with it.
    const runtime::Clock* clock = nullptr;
};

// Lines from `fd` until it ends, a read fails or `stop` becomes readable.
template <class OnLine>
void read_lines(int fd, int stop, OnLine on_line) {
    std::string pending;
    char buffer[kSmiReadBuffer];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        // Waits without a time limit, so while the program prints nothing the stop pipe is what
        // can wake the thread.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the output, so a program that keeps printing cannot hold off the stop.
        if (fds[1].revents != 0) return;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the output; a last line without its newline is not passed on.
        if (n <= 0) return;
        // Holds a line's beginning until the rest arrives: reads of "0, 4" and then "5\n1, 7\n"
        // give the lines "0, 45" and "1, 7". The views passed to on_line point into this text and
        // do not outlast the call.
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            on_line(std::string_view(pending).substr(start, nl - start));
        pending.erase(0, start);
    }
}

// The reading thread's body: runs nvidia-smi in its loop mode and stores the
// figure after every line until the output ends.
void nvidia_smi_utilisation(std::shared_ptr<SmiWatch> w, std::uint64_t generation, SmiRun run, int stop) {
    platform::Command cmd(run.program, {"--query-gpu=index,utilization.gpu", "--format=csv,noheader,nounits",
                                        "--loop=" + std::to_string(run.loop_seconds)});
    cmd.stdin_stream = platform::Stdio::null();
    cmd.stdout_stream = platform::Stdio::pipe();
    cmd.stderr_stream = platform::Stdio::null();
    // Gives the child a process group of its own, so that ending it can take in what it started
    // without touching this process's group.
    cmd.group = platform::ProcessGroup::Own;
    auto spawned = platform::spawn(cmd);
    if (!spawned) {
        // Also raised when the start fails, so that start_reader stops waiting for a figure that
        // will not come.
        raise_finished(*w, generation);
        return;
    }
    // The pipe and the pid are taken before the child moves into the shared state, so the loop
    // below reads without holding the mutex.
    platform::UniqueFd out = spawned->take_stdout();
    const std::uint32_t pid = spawned->pid();
    std::optional<platform::Child> replaced;
    {
        std::lock_guard lk(w->mu);
        // A child still stored by another thread is taken out rather than overwritten, then ended
        // after the lock is released.
        replaced.swap(w->child);
        w->child.emplace(std::move(*spawned));
    }
    if (replaced) end_and_collect(*replaced);

    SmiCycle cycle;
    read_lines(out.get(), stop, [&](std::string_view line) {
        const auto figure = cycle.feed(line);
        // Lines that carry no device index leave the stored sample and its time alone.
        if (!figure) return;
        std::lock_guard lk(w->mu);
        w->latest = SmiSample{run.clock->now(), *figure};
    });
    // Closed before the child is waited for, so a program blocked on a full pipe gets an error
    // instead of hanging.
    out.reset();

    // Our child only: one a newer thread started is left alone.
    std::optional<platform::Child> own;
    {
        std::lock_guard lk(w->mu);
        if (w->child && w->child->pid() == pid) own.swap(w->child);
    }
    if (own) end_and_collect(*own);
    // Last, so that a raised number means this thread's child has been dealt with too.
    raise_finished(*w, generation);
}

// One reading thread and the pipe that tells it to stop.
struct SmiReader {
    std::thread thread;
    // The thread uses the read end by its bare descriptor, so both ends must stay open until it
    // has been joined.
    platform::UniqueFd stop_read, stop_write;
};

void end_reader(std::optional<SmiReader>& reader) {
    if (!reader) return;
    if (reader->stop_write) {
        // The byte has to go out before the join: the thread may be in a poll without a time
        // limit, and the join would then never return.
        const char b = 1;
        (void)!::write(reader->stop_write.get(), &b, 1);
    }
    if (reader->thread.joinable()) reader->thread.join();
    reader.reset();
}

}  // namespace

// ---- figures ----

double round_two_decimals(double value) { return std::round(value * 100.0) / 100.0; }

// For example 5,000,000,000 bytes are 4.6566 GiB and give 4.66.
double gib_two_decimals(std::uint64_t bytes) { return round_two_decimals(static_cast<double>(bytes) / kBytesPerGib); }

float hottest_celsius(const std::vector<std::int64_t>& millidegrees) {
    if (millidegrees.empty()) return -1;
    // Thousandths of a degree: 45000 and 61500 give 61.5. The range check below looks at this
    // largest value alone.
    const float hottest = static_cast<float>(*std::max_element(millidegrees.begin(), millidegrees.end())) / 1000.0f;
    if (hottest < kColdest || hottest > kHottest) return -1;
    return hottest;
}

// Values that are negative or not finite are skipped and those above 100 are capped. An idle GPU
// gives 0, which counts as a reading; -1 is what sends sample on to the NVIDIA sources.
float busiest_gpu_percent(const std::vector<double>& percents) {
    float best = -1;
    for (double p : percents)
        if (std::isfinite(p) && p >= 0) best = std::max(best, static_cast<float>(std::min(p, 100.0)));
    return best;
}

float battery_percent_of(const std::vector<platform::BatteryReading>& batteries) {
    // The first battery with a usable fraction decides: 0.734 gives 73.4, and 1.02 is held to 100.
    for (const auto& b : batteries)
        if (b.fraction && std::isfinite(*b.fraction)) return static_cast<float>(100.0 * std::clamp(*b.fraction, 0.0, 1.0));
    return -1;
}

std::optional<std::string> power_source_of(const std::vector<platform::BatteryReading>& batteries) {
    // A device without a battery can only run on mains. With several, the first one's status
    // decides, and a status not listed below gives no answer.
    if (batteries.empty()) return "mains";
    const std::string& status = batteries.front().status;
    if (status == "Discharging") return "battery";
    if (status == "Charging" || status == "Full" || status == "Not charging") return "mains";
    return std::nullopt;
}

std::optional<std::string> power_source(const platform::DeviceRoots& roots) {
    return power_source_of(platform::batteries(roots.sys));
}

// Returns the busiest GPU of the current round of lines so far. The lines "0, 30", "1, 80" and "0,
// 10" return 30, 80 and 10, as the index falling back to 0 opens a new round.
std::optional<float> SmiCycle::feed(std::string_view line) {
    const auto comma = line.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    std::string_view index_text = text::trim_ascii_space(line.substr(0, comma));
    // from_chars does not accept a leading plus sign, so it is removed here.
    if (!index_text.empty() && index_text.front() == '+') index_text.remove_prefix(1);
    std::uint32_t index = 0;
    const char* end = index_text.data() + index_text.size();
    auto [ptr, ec] = std::from_chars(index_text.data(), end, index);
    // The whole field must be a number, so "1x" is refused. This returns before the round's state
    // is touched, so a stray line does not disturb it.
    if (index_text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;

    // An equal index also opens a round, so with a single GPU each line stands for itself.
    if (!last_index_ || index <= *last_index_) max_ = -1;
    last_index_ = index;
    const std::string figure_text(text::trim_ascii_space(line.substr(comma + 1)));
    float figure = 0;
    const char* fend = figure_text.data() + figure_text.size();
    auto [fptr, fec] = std::from_chars(figure_text.data(), fend, figure);
    // A figure that is no number from 0 to 100 adds nothing, though its index has already counted.
    // A round of only such lines returns -1, which is stored as a sample like any other and so
    // holds off a restart while it is fresh.
    if (!figure_text.empty() && fec == std::errc{} && fptr == fend && std::isfinite(figure) && figure >= 0 &&
        figure <= 100)
        max_ = std::max(max_, figure);
    return max_;
}

// ---- the sampler ----

struct GpuWatch::Impl {
    GpuWatchSettings settings;
    std::optional<platform::CpuTimes> cpu_before;
    std::unique_ptr<NvmlBinding> nvml;
    // Shared with the reading thread, which holds its own reference.
    std::shared_ptr<SmiWatch> smi = std::make_shared<SmiWatch>();
    std::optional<SteadyTime> last_start;
    bool smi_found = false;
    std::optional<SmiReader> reader;

    ~Impl() {
        // The child is ended first, then the thread is told to stop and joined. A child that the
        // thread stores between the two calls is ended by the thread itself once it sees the stop
        // byte.
        stop_smi_watch(*smi);
        end_reader(reader);
    }

    float smi_figure();
    void start_reader();
};

void GpuWatch::Impl::start_reader() {
    // The former child and thread are gone before the new ones start, so a single reading thread
    // exists at a time.
    stop_smi_watch(*smi);
    end_reader(reader);
    int fds[2];
    // Without a pipe the thread could not be stopped, so none is started. smi_figure has noted the
    // attempt already, and the next comes after the usual interval.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    reader.emplace();
    reader->stop_read.reset(fds[0]);
    reader->stop_write.reset(fds[1]);
    std::uint64_t generation = 0;
    {
        std::lock_guard lk(smi->mu);
        // Numbers this start, so the wait below can tell this thread's end from that of an earlier
        // one.
        generation = ++smi->started;
    }
    SmiRun run{settings.smi_program, settings.smi_loop_seconds, settings.clock};
    reader->thread = std::thread(nvidia_smi_utilisation, smi, generation, std::move(run), reader->stop_read.get());
    // The first figure, or the thread's end, within the wait.
    const auto deadline = std::chrono::steady_clock::now() + settings.smi_first_wait;
    // Measured on the real steady clock rather than the one in the settings, so the wait ends even
    // if that one stands still.
    while (std::chrono::steady_clock::now() < deadline) {
        if (smi_status(*smi, settings.clock->now(), settings.smi_fresh_for).fresh) break;
        {
            std::lock_guard lk(smi->mu);
            if (smi->finished >= generation) break;
        }
        std::this_thread::sleep_for(settings.smi_poll_step);
    }
}

float GpuWatch::Impl::smi_figure() {
    const SteadyTime now = settings.clock->now();
    const SmiStatus status = smi_status(*smi, now, settings.smi_fresh_for);
    if (!status.fresh) {
        // A last start dated after now does not count as passed.
        const bool may_start = !last_start || (now >= *last_start && now - *last_start >= settings.smi_restart_every);
        if (may_start) {
            // Noted before the start, so an attempt that fails also counts and is not repeated at
            // every sample.
            last_start = now;
            start_reader();
        }
    }
    std::lock_guard lk(smi->mu);
    // The clock is read again because start_reader may have waited; the earlier `now` would make
    // the sample look younger than it is.
    if (!smi->latest || !is_fresh(*smi->latest, settings.clock->now(), settings.smi_fresh_for)) return -1;
    return smi->latest->value;
}

GpuWatch::GpuWatch(GpuWatchSettings settings) : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    // The settings come first, as every step below reads them.
    s.settings = std::move(settings);
    if (!s.settings.disk_free) s.settings.disk_free = [] { return process_utils::data_disk_free_bytes(); };
    // Counters taken now give the first sample something to compare with.
    s.cpu_before = platform::read_cpu_times(s.settings.roots.proc);
    s.smi_found = process_utils::find_on_path(s.settings.smi_program);
    s.nvml = bind_nvml(s.settings.nvml_library);
}

// These are defaulted here, where Impl is complete, because the unique_ptr must be able to destroy
// it. Assigning over a watch destroys its old Impl, which ends the child and joins the thread.
GpuWatch::GpuWatch(GpuWatch&&) noexcept = default;
GpuWatch& GpuWatch::operator=(GpuWatch&&) noexcept = default;
GpuWatch::~GpuWatch() = default;

bool GpuWatch::nvml_bound() const { return impl_->nvml != nullptr; }
bool GpuWatch::smi_found() const { return impl_->smi_found; }

DeviceSample GpuWatch::sample() {
    Impl& s = *impl_;
    const platform::DeviceRoots& roots = s.settings.roots;
    DeviceSample out;

    const platform::MemoryReading memory = platform::read_memory(roots.proc);
    const auto cpu_now = platform::read_cpu_times(roots.proc);
    if (memory.total_bytes > 0) {
        // The values are unsigned, so available memory above the total would wrap round; it counts
        // as nothing used. With 16 GiB in total and 12 available, usage is 25 percent.
        const std::uint64_t used =
            memory.available_bytes < memory.total_bytes ? memory.total_bytes - memory.available_bytes : 0;
        out.ram_usage = static_cast<float>(static_cast<double>(used) / static_cast<double>(memory.total_bytes) * 100.0);
    }
    const auto free_bytes = s.settings.disk_free();
    out.storage_available_gb = free_bytes ? gib_two_decimals(*free_bytes) : -1.0;
    out.temperature_celsius = hottest_celsius(platform::thermal_millidegrees(roots.sys));

    const auto since_epoch = s.settings.clock->system_now().time_since_epoch();
    // A system clock at or before 1970 leaves the timestamp at its default. Otherwise the time is
    // cut to steps of 100 nanoseconds and given in seconds: 1,234,567,890 ns become 12,345,678
    // steps and then 1.2345678.
    if (since_epoch.count() > 0)
        out.timestamp = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100) / 1e7;

    if (s.cpu_before && cpu_now) out.cpu_usage = platform::cpu_usage_between(*s.cpu_before, *cpu_now);
    // Replaced only by a good reading; after a failed one the next usage covers the longer span
    // since the last good one.
    if (cpu_now) s.cpu_before = cpu_now;

    out.gpu_usage = busiest_gpu_percent(platform::drm_gpu_busy_percents(roots.sys));
    if (out.gpu_usage < 0) {
        // A bound library is the sole NVIDIA source: if its calls fail the figure stays -1 and
        // nvidia-smi is not started.
        if (s.nvml) out.gpu_usage = nvml_figure(*s.nvml);
        else if (s.smi_found) out.gpu_usage = s.smi_figure();
    }

    // Read once, so the percentage and the power source describe the same moment.
    const auto batteries = platform::batteries(roots.sys);
    out.battery_percent = battery_percent_of(batteries);
    out.power = power_source_of(batteries);

    out.ram_headroom_gb = memory.available_bytes > memory.total_bytes ? 0.0 : gib_two_decimals(memory.available_bytes);
    return out;
}

GpuWatch gpu_utilisation(GpuWatchSettings settings) { return GpuWatch(std::move(settings)); }

DeviceSample sample_device_metrics(GpuWatch& watch) { return watch.sample(); }

}  // namespace strell_core::telemetry
