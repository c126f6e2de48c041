#include "core/store/gpu_probe.hpp"

#include "core/base/decimal.hpp"
#include "core/store/build_pin.hpp"
#include "core/log/log.hpp"
#include "core/platform/process_helper.hpp"
#include "core/programs/process_utils.hpp"
#include "core/base/text.hpp"

namespace strell_core::store {

namespace {

constexpr std::string_view kProbeTarget = "strell_core::store";

struct CudaBuild {
    std::string_view suffix;
    std::uint32_t major, minor;
};
constexpr CudaBuild kCudaBuilds[] = {{"-cuda-13.5", 13, 5}, {"-cuda-13.4", 13, 4}, {"-cuda-12.4", 12, 4}};

bool gpu_tool_on_path() { return process_utils::find_on_path("nvidia-smi") || process_utils::find_on_path("rocm-smi"); }

// The first word after the first occurrence of the label.
std::optional<std::string_view> word_after(std::string_view text, std::string_view label) {
    const auto at = text.find(label);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + label.size());
    std::size_t i = 0;
    while (i < rest.size() && text::is_ascii_space(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && !text::is_ascii_space(rest[j])) ++j;
    if (i == j) return std::nullopt;
    return rest.substr(i, j - i);
}

std::optional<std::string_view> word_after_either(std::string_view text, std::string_view first,
                                                  std::string_view second) {
    auto w = word_after(text, first);
    return w ? w : word_after(text, second);
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    auto v = decimal::parse_unsigned(s, 1ull << 32);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

std::string first_non_blank_line(std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = text::trim_ascii_space(line);
        if (!line.empty()) return std::string(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return {};
}

}  // namespace

std::string driver_description(const CudaProbe& probe) {
    return probe.driver + " (CUDA " + std::to_string(probe.cuda_major) + "." + std::to_string(probe.cuda_minor) + ")";
}

std::optional<CudaProbe> read_nvidia_smi_answer(std::string_view answer) {
    const auto cuda_word = word_after_either(answer, "CUDA Version:", "CUDA UMD Version:");
    std::optional<std::uint32_t> major, minor;
    if (cuda_word) {
        const auto dot = cuda_word->find('.');
        major = parse_u32(cuda_word->substr(0, dot));
        minor = dot == std::string_view::npos ? std::optional<std::uint32_t>(0) : parse_u32(cuda_word->substr(dot + 1));
    }
    if (!major || !minor) {
        LOG_WARN(kProbeTarget, "no CUDA version in nvidia-smi's answer; CUDA builds left out",
                 {"nvidia_smi", first_non_blank_line(answer)});
        return std::nullopt;
    }
    const auto driver = word_after_either(answer, "Driver Version:", "KMD Version:");
    return CudaProbe{driver ? std::string(*driver) : std::string(), *major, *minor};
}

std::optional<CudaProbe> probe_nvidia_smi(const GpuProbeSettings& settings) {
    platform::Command cmd("nvidia-smi");
    auto answer = platform::run_for_output(std::move(cmd), settings.nvidia_smi_limit);
    if (!answer) {
        if (gpu_tool_on_path()) LOG_WARN(kProbeTarget, "nvidia-smi gave no answer within 5 seconds; CUDA builds left out");
        return std::nullopt;
    }
    return read_nvidia_smi_answer(*answer);
}

const std::optional<CudaProbe>& GpuProbe::cuda() {
    std::call_once(cuda_once_, [this] { cuda_ = probe_nvidia_smi(settings_); });
    return cuda_;
}

const std::vector<std::string>& GpuProbe::suffixes() {
    std::call_once(list_once_, [this] { suffixes_ = probe_gpu_builds(); });
    return suffixes_;
}

std::vector<std::string> GpuProbe::probe_gpu_builds() {
    std::vector<std::string> list;
    if (auto pin = engine_build_pin()) {
        LOG_INFO(kProbeTarget, "engine build pinned by TARNWICK_ENGINE_BUILD", {"build", *pin});
        if (*pin != "cpu") list.push_back("-" + *pin);
        list.emplace_back();
        return list;
    }
    if (const auto& probe = cuda()) {
        for (const auto& b : kCudaBuilds) {
            const bool admitted =
                probe->cuda_major > b.major || (probe->cuda_major == b.major && probe->cuda_minor >= b.minor);
            if (admitted) list.emplace_back(b.suffix);
        }
    }
    if (gpu_tool_on_path()) list.emplace_back("-vulkan");
    list.emplace_back();
    std::string accel;
    for (const auto& s : list) {
        if (s.empty()) continue;
        if (!accel.empty()) accel += ", ";
        accel += s.substr(1);
    }
    LOG_INFO(kProbeTarget, "gpu probe (engine builds preferred in this order, cpu fallback)", {"accel", accel});
    return list;
}

std::optional<std::string> GpuProbe::driver_description() {
    const auto& probe = cuda();
    if (!probe) return std::nullopt;
    return store::driver_description(*probe);
}

GpuProbeSummary GpuProbe::summary() {
    GpuProbeSummary out;
    for (const auto& s : suffixes()) {
        std::string_view flavour = s;
        while (!flavour.empty() && flavour.front() == '-') flavour.remove_prefix(1);
        if (!flavour.empty()) ++out.gpu_builds;
    }
    out.driver = driver_description();
    return out;
}

GpuProbe& process_gpu_probe() {
    static GpuProbe probe;
    return probe;
}

}  // namespace strell_core::store
