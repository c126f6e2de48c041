#include "core/platform/device_readings.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

namespace strell_core::platform {

namespace fs = std::filesystem;

namespace {

// Kernel attribute files are a line or a page; nothing read is larger.
constexpr std::streamsize kAttributeLimit = 64 * 1024;

std::optional<std::string> read_attribute(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(static_cast<std::size_t>(kAttributeLimit), '\0');
    in.read(text.data(), kAttributeLimit);
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
    return text;
}

template <class N>
std::optional<N> parse_number(std::string_view text) {
    N value{};
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc{} || ptr != end || text.empty()) return std::nullopt;
    return value;
}

template <class N>
std::optional<N> read_number(const fs::path& path) {
    auto text = read_attribute(path);
    if (!text) return std::nullopt;
    return parse_number<N>(*text);
}

// The entries of a folder in name order; none when it can't be listed.
std::vector<fs::path> sorted_entries(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (const auto& entry : it) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

bool starts_with_then_digits(std::string_view name, std::string_view prefix) {
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// now ÷ full of one pair of attributes (energy_* in µWh or charge_* in µAh).
std::optional<double> fill_fraction(const fs::path& battery, std::string_view kind) {
    const auto now = read_number<std::int64_t>(battery / (std::string(kind) + "_now"));
    const auto full = read_number<std::int64_t>(battery / (std::string(kind) + "_full"));
    if (!now || !full || *full <= 0) return std::nullopt;
    return static_cast<double>(*now) / static_cast<double>(*full);
}

}  // namespace

MemoryReading read_memory(const fs::path& proc_root) {
    MemoryReading out;
    std::ifstream in(proc_root / "meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (!(fields >> key >> kib)) continue;
        // Figures are in kiB ("kB") whatever the unit says.
        if (key == "MemTotal:") out.total_bytes = kib * 1024;
        else if (key == "MemAvailable:") out.available_bytes = kib * 1024;
    }
    return out;
}

std::optional<CpuTimes> read_cpu_times(const fs::path& proc_root) {
    std::ifstream in(proc_root / "stat");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string label;
        if (!(fields >> label) || label != "cpu") continue;
        // user nice system idle iowait irq softirq steal; guest time is
        // already counted in user.
        std::uint64_t v[8] = {};
        int read = 0;
        while (read < 8 && fields >> v[read]) ++read;
        if (read < 4) return std::nullopt;
        CpuTimes t;
        for (int i = 0; i < read; ++i) t.total += v[i];
        t.busy = t.total - v[3] - (read > 4 ? v[4] : 0);
        return t;
    }
    return std::nullopt;
}

float cpu_usage_between(const CpuTimes& before, const CpuTimes& after) {
    if (after.total <= before.total || after.busy < before.busy) return 0.0f;
    const double ticks = static_cast<double>(after.total - before.total);
    const double busy = static_cast<double>(after.busy - before.busy);
    return static_cast<float>(std::min(busy / ticks, 1.0) * 100.0);
}

std::vector<std::int64_t> thermal_millidegrees(const fs::path& sys_root) {
    std::vector<std::int64_t> out;
    for (const auto& zone : sorted_entries(sys_root / "class" / "thermal"))
        if (auto value = read_number<std::int64_t>(zone / "temp")) out.push_back(*value);
    return out;
}

std::vector<double> drm_gpu_busy_percents(const fs::path& sys_root) {
    std::vector<double> out;
    // card0, card1 …; the connectors (card0-DP-1) have no busy figure of their own.
    for (const auto& card : sorted_entries(sys_root / "class" / "drm")) {
        if (!starts_with_then_digits(card.filename().string(), "card")) continue;
        if (auto value = read_number<std::int64_t>(card / "device" / "gpu_busy_percent"))
            out.push_back(static_cast<double>(*value));
    }
    return out;
}

std::vector<BatteryReading> batteries(const fs::path& sys_root) {
    std::vector<BatteryReading> out;
    for (const auto& supply : sorted_entries(sys_root / "class" / "power_supply")) {
        if (read_attribute(supply / "type") != "Battery") continue;
        // A bay without its battery says present 0; a missing file means present.
        if (read_attribute(supply / "present") == "0") continue;
        // A wireless mouse, keyboard or game pad lists its own battery here,
        // marked as the device's: it doesn't power the computer.
        if (read_attribute(supply / "scope") == "Device") continue;
        BatteryReading b;
        b.status = read_attribute(supply / "status").value_or("Unknown");
        b.fraction = fill_fraction(supply, "energy");
        if (!b.fraction) b.fraction = fill_fraction(supply, "charge");
        out.push_back(std::move(b));
    }
    return out;
}

}  // namespace strell_core::platform
