#include "core/engines/llm/log_scan.hpp"

#include <fstream>
#include <vector>

#include "core/facts.hpp"
#include "core/platform/network.hpp"
#include "core/platform/process.hpp"
#include "core/text.hpp"

namespace strell_core::engines::llm {

namespace {

constexpr std::size_t kMessageChars = 300;
constexpr std::string_view kBindFailure = "couldn't bind HTTP server socket";

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::optional<std::string_view> first_error_message(std::string_view text) {
    for (std::string_view line : lines_of(text)) {
        const auto first = line.find(' ');
        if (first == std::string_view::npos || first + 2 >= line.size() || line[first + 2] != ' ') continue;
        if (line[first + 1] != 'E') continue;
        return line.substr(first + 3);
    }
    return std::nullopt;
}

std::string bind_wording(std::string_view message) {
    const auto at = message.rfind("port:");
    const auto port = at == std::string_view::npos ? std::nullopt : facts::parse_port(text::trim_unicode_space(message.substr(at + 5)));
    if (!port) return "This model's server couldn't listen on its port";
    if (platform::bind_loopback_once(*port))
        return "This model's server couldn't listen on port " + std::to_string(*port);
    return "Another program was using port " + std::to_string(*port) + ", which this model's server needs";
}

}  // namespace

std::string read_log_tail(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    const auto end = static_cast<std::uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
    std::uint64_t start = std::min(offset, end);
    if (end - start > limit) start = end - limit;
    in.seekg(static_cast<std::streamoff>(start));
    std::string bytes(static_cast<std::size_t>(end - start), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return platform::utf8_lossy(bytes);
}

std::string shorten_log_message(std::string_view text) {
    const std::string_view trimmed = text::trim_unicode_space(text);
    const std::string_view head = text::first_code_points(trimmed, kMessageChars);
    std::string out(head);
    if (head.size() < trimmed.size()) out += "…";
    return out;
}

std::optional<std::string> note_port_conflict(std::string_view text) {
    auto raw = first_error_message(text);
    if (!raw) return std::nullopt;
    std::string message = shorten_log_message(*raw);
    if (message.find(kBindFailure) != std::string::npos) return bind_wording(message);
    return message;
}

std::optional<std::string> port_bind_failure(std::string_view text) {
    auto raw = first_error_message(text);
    if (!raw) return std::nullopt;
    std::string message = shorten_log_message(*raw);
    if (message.find(kBindFailure) == std::string::npos) return std::nullopt;
    return bind_wording(message);
}

std::optional<std::string> last_log_reason(std::string_view text) {
    std::vector<std::string_view> lines = lines_of(text);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string_view line = text::trim_unicode_space(*it);
        if (line.empty()) continue;
        return std::string(text::first_code_points(line, kMessageChars));
    }
    return std::nullopt;
}

}  // namespace strell_core::engines::llm
