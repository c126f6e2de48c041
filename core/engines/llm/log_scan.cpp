/*
 * Turns the logs of llama-swap and its llama-servers, read along with changes in each model's
 * state, into engine events and short messages. Texts are gathered first, by comparing a new
 * status list with the last known states and reading logs just for the models whose change
 * matters. The events are then built from those texts, and that second step moves the states
 * forward, so both steps need the same list and states, in that order. The offsets kept between
 * rounds mark where in llama-swap's own log a model's latest start begins.
 */
#include "core/engines/llm/log_scan.hpp"

#include <fstream>
#include <vector>

#include "core/settings/facts.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/network.hpp"
#include "core/platform/process.hpp"
#include "core/store/unusable_builds.hpp"
#include "core/base/text.hpp"

namespace strell_core::engines::llm {

namespace {

// Counted in code points, so a cut never splits a character. Messages are cut before
// `bind_wording` sees them, so a port standing past this length isn't found.
constexpr std::size_t kMessageChars = 300;
constexpr std::string_view kBindFailure = "couldn't bind HTTP server socket";

// The lines are views into `text`, which must outlive them. A closing newline adds no empty last
// line, and one "\r" before each newline is dropped.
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

// Takes a line as an error when a lone "E" follows its first space: in "12 E load failed" the
// space is at 2, the "E" at 3, the next space at 4, and the message starts at 5. Lines too short
// for that are skipped.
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
    // Tries the port now, after the failure: if it can be bound, nobody holds it any more, so the
    // wording blames no other program.
    if (platform::bind_loopback_once(*port))
        return "This model's server couldn't listen on port " + std::to_string(*port);
    // `find_port_conflict` recognises this case by the sentence's opening words, so the two must
    // change together.
    return "Another program was using port " + std::to_string(*port) + ", which this model's server needs";
}

// A decimal u32, one leading "+" allowed.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Ten digits hold the largest u32, 4294967295, and can't overflow the 64-bit sum; the range
    // check after the loop rejects the rest, such as 4294967296.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// From "offloaded 20/33 layers to GPU" the counts are "20/33", starting 10 characters after the
// match, and the result is {20, 33}. A line with either number unreadable gives nothing.
std::optional<std::pair<std::uint32_t, std::uint32_t>> offload_of_line(std::string_view line) {
    const auto start = line.find("offloaded ");
    if (start == std::string_view::npos) return std::nullopt;
    const auto from = start + 10;
    const auto end = line.find(" layers to GPU", from);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view counts = line.substr(from, end - from);
    const auto slash = counts.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto on = parse_u32(text::trim_unicode_space(counts.substr(0, slash)));
    const auto total = parse_u32(text::trim_unicode_space(counts.substr(slash + 1)));
    if (!on || !total) return std::nullopt;
    return std::pair{*on, *total};
}

// The changes of a model's state that make the logs worth reading.
enum class Change { None, BecameReady, DroppedOut, FailedToStart };

// A model not seen before counts as BecameReady when it is already Ready, but never as a failure.
// Ready to Stopping to Stopped gives None at both steps, so an orderly unload reads no logs.
Change change_of(std::optional<SwapModelState> old_state, SwapModelState now) {
    using S = SwapModelState;
    if (now == S::Ready && old_state != S::Ready) return Change::BecameReady;
    if (old_state == S::Ready && (now == S::Stopped || now == S::Starting)) return Change::DroppedOut;
    if (old_state == S::Starting && now == S::Stopped) return Change::FailedToStart;
    return Change::None;
}

std::optional<SwapModelState> known_state(const SwapStates& states, const std::string& id) {
    auto it = states.find(id);
    if (it == states.end()) return std::nullopt;
    return it->second;
}

// Longest line the offload scan holds; a longer one can't be the offload line.
constexpr std::size_t kOffloadLineCap = 64 * 1024;

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_gpu_offload(std::string_view text) {
    for (std::string_view line : lines_of(text))
        if (auto found = offload_of_line(line)) return found;
    return std::nullopt;
}

std::uint64_t log_length(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Scans the log from its start in blocks, because a tail cut to a size limit could miss an early
// line. It returns the whole matching line, or an empty string when there is none or the file
// can't be opened.
std::string first_offload_line(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string line;
    std::string block(64 * 1024, '\0');
    bool overlong = false;
    auto line_done = [&]() -> std::optional<std::string> {
        if (!overlong) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // An empty string ends the scan with no result, while nullopt below means carry on
            // with the next line.
            if (!text::is_valid_utf8(line)) return std::string();
            if (offload_of_line(line)) return line;
        }
        line.clear();
        overlong = false;
        return std::nullopt;
    };
    for (;;) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0));
        if (got == 0) break;
        std::string_view rest(block.data(), got);
        while (!rest.empty()) {
            const auto nl = rest.find('\n');
            const std::string_view piece = rest.substr(0, nl);
            if (!overlong) {
                // Bounds the memory a log without newlines can take: the line's text is dropped
                // and its further pieces are skipped until the next newline resets the flag.
                if (line.size() + piece.size() > kOffloadLineCap) {
                    overlong = true;
                    line.clear();
                } else {
                    line.append(piece);
                }
            }
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
            if (auto found = line_done()) return *found;
        }
        // A short read sets the stream's fail state but still delivers bytes, so the check comes
        // after the block has been used.
        if (!in) break;
    }
    // The last line may have no newline and hasn't been looked at yet.
    if (auto found = line_done()) return *found;
    return {};
}

// Returns the first model, in the given order, whose log shows a port that still can't be bound; a
// port freed since then doesn't count.
std::optional<std::string> find_port_conflict(const std::filesystem::path& root, const std::vector<std::string>& models) {
    for (const std::string& model : models) {
        const std::optional<std::string> failure = port_bind_failure(read_log_tail(paths::llama_server_log_path(root, model)));
        if (failure && failure->rfind("Another program was using port", 0) == 0) return model;
    }
    return std::nullopt;
}

std::filesystem::path SwapLogs::swap_log() const { return paths::logs_dir(root) / "llm.log"; }

std::filesystem::path SwapLogs::model_log(std::string_view model) const { return paths::llama_server_log_path(root, model); }

// Leaves `states` untouched, since `collect_model_events` must find the same changes again.
// `prev_len` becomes the offset of a model's new start, so it has to be a length of llama-swap's
// log taken before that start wrote its lines.
ModelTexts collect_model_texts(const SwapStatusList& list, const SwapStates& states, LogOffsets& offsets,
                               std::uint64_t prev_len, const SwapLogs& logs) {
    ModelTexts texts;
    for (const auto& entry : list) {
        const Change change = change_of(known_state(states, entry.first), entry.second);
        if (change == Change::None) continue;
        std::string text;
        if (change == Change::BecameReady) {
            text = first_offload_line(logs.model_log(entry.first));
        } else {
            text = read_log_tail(logs.model_log(entry.first), 0);
            // The model's own log comes first, so its error wins over one in llama-swap's log when
            // the first error line is picked.
            if (auto at = offsets.find(entry.first); at != offsets.end())
                text += "\n" + read_log_tail(logs.swap_log(), at->second);
        }
        texts.insert_or_assign(entry.first, std::move(text));
    }
    // Runs after the reading loop: a model going from Ready to Starting still needs its old offset
    // there, and this loop replaces it. A model first seen Ready or Stopping gets an offset just
    // when it has none.
    for (const auto& entry : list) {
        const std::optional<SwapModelState> old_state = known_state(states, entry.first);
        if (entry.second == SwapModelState::Starting && old_state != SwapModelState::Starting)
            offsets.insert_or_assign(entry.first, prev_len);
        else if (!old_state && (entry.second == SwapModelState::Ready || entry.second == SwapModelState::Stopping))
            offsets.try_emplace(entry.first, prev_len);
    }
    return texts;
}

ModelEvents collect_model_events(const SwapStatusList& list, SwapStates& states, const ModelTexts& texts) {
    ModelEvents out;
    for (const auto& entry : list) {
        const std::optional<SwapModelState> old_state = known_state(states, entry.first);
        // Recorded even when nothing is reported, so the next round compares with this state and
        // doesn't report the same change twice.
        states.insert_or_assign(entry.first, entry.second);
        const Change change = change_of(old_state, entry.second);
        auto text = texts.find(entry.first);
        if (change == Change::None || text == texts.end()) continue;
        if (change == Change::BecameReady) {
            if (auto counts = parse_gpu_offload(text->second))
                out.after.push_back(swap_event::Offload{entry.first, counts->first, counts->second});
            continue;
        }
        // Only a failed start sends LoadFailed. The GPU check below also covers a model that
        // dropped out of Ready, so one failed start can give both events.
        if (change == Change::FailedToStart) {
            if (auto message = note_port_conflict(text->second))
                out.before.emplace_back(swap_event::LoadFailed{entry.first, std::move(*message)});
        }
        if (auto failure = store::mark_build_unusable(text->second)) {
            const GpuKind kind =
                failure->kind == store::GpuFailureKind::CudaFailure ? GpuKind::Cuda : GpuKind::Vulkan;
            out.before.emplace_back(GpuBuildCandidate{entry.first, std::move(failure->excerpt), kind});
        }
    }
    out.states.models = list;
    return out;
}

// Reads from `offset` to the end but at most the last `limit` bytes: with offset 100, end 1000 and
// limit 300 it starts at 700. The cut may fall inside a line or a character, hence the lossy
// conversion.
std::string read_log_tail(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    const auto end = static_cast<std::uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
    // Keeps `end - start` from wrapping when the log is now shorter than the offset; the result is
    // then empty.
    std::uint64_t start = std::min(offset, end);
    if (end - start > limit) start = end - limit;
    in.seekg(static_cast<std::streamoff>(start));
    std::string bytes(static_cast<std::size_t>(end - start), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Drops the zero bytes left over when fewer bytes arrive than were measured.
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

// Gives the first error whatever its cause, and rewords it only for a bind failure;
// `port_bind_failure` returns nothing for other errors. Both look at the first error line alone.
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

// Walks back to the last line that isn't blank, cut without an ellipsis.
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
