#include "app/status/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <system_error>
#include <vector>

#include "core/daemon/api/status_cell.hpp"
#include "core/base/error.hpp"
#include "core/files/fsutil.hpp"
#include "core/log/redact.hpp"
#include "core/log/trim.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/app_identity.hpp"
#include "core/platform/os.hpp"
#include "core/platform/process.hpp"
#include "core/base/text.hpp"

namespace tarnwick::status {

namespace fs = std::filesystem;
namespace sc = strell_core;

namespace {

// The end of a log that its kept lines come from: at most `tail_bytes`,
// starting with the first line that begins inside them. None when it can't
// be read as a file (a folder, a pipe, a device, a read error).
std::optional<std::string> read_log_tail(const fs::path& path, std::uint64_t tail_bytes) {
    // Non-blocking, so that a pipe named like a log can't hold the command.
    sc::platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // One byte before the cut tells whether the cut falls on a line start.
    const std::uint64_t start = size > tail_bytes ? size - tail_bytes - 1 : 0;
    std::string bytes(static_cast<std::size_t>(size - start), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const auto n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;  // cut shorter meanwhile
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    if (start > 0) {
        const auto nl = bytes.find('\n');
        bytes.erase(0, nl == std::string::npos ? bytes.size() : nl + 1);
    }
    return bytes;
}

// The last `count` lines of the text, without their line ends: a carriage
// return before a line feed goes with it, and a final line feed ends the
// last line rather than starting an empty one.
std::vector<std::string_view> last_lines(std::string_view text, std::size_t count) {
    std::vector<std::string_view> lines;
    if (text.empty()) return lines;
    const bool ends_with_lf = text.back() == '\n';
    if (ends_with_lf) text.remove_suffix(1);
    std::size_t end = text.size();
    bool final_line = true;
    while (lines.size() < count) {
        const auto nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
        std::string_view line = text.substr(begin, end - begin);
        // Only a carriage return that stood before a line feed is part of the line end.
        if ((!final_line || ends_with_lf) && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        final_line = false;
        if (nl == std::string_view::npos) break;
        end = nl;
    }
    std::reverse(lines.begin(), lines.end());
    return lines;
}

void append_log_section(std::string& out, const fs::path& path, const DiagnosticsLimits& limits) {
    out += "\n--- " + path.filename().string() + " (last " + std::to_string(limits.lines) + " lines) ---\n";
    const auto tail = read_log_tail(path, limits.tail_bytes);
    if (!tail) {
        out += "(unreadable)\n";
        return;
    }
    const std::string text = sc::platform::utf8_lossy(*tail);
    for (std::string_view line : last_lines(text, limits.lines)) {
        out += sc::log::redact_secrets(line);
        out += '\n';
    }
}

// The entries of the folder that pass `keep`, sorted by path; none when it
// can't be listed.
template <class Keep>
sc::Expected<std::vector<fs::path>, std::error_code> sorted_entries(const fs::path& folder, Keep keep) {
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return sc::unexpected(ec);
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return sc::unexpected(ec);
        if (keep(it->path())) found.push_back(it->path());
    }
    if (ec) return sc::unexpected(ec);
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

std::string write_diagnostics_file(const fs::path& root, std::string_view status_json, const DiagnosticsLimits& limits) {
    std::string out;
    out += std::string(sc::platform::kProductName) + " diagnostics\n";
    out += "version " + std::string(sc::daemon::agent_version()) + " on " +
           sc::text::lower_ascii(sc::platform::os_name()) + " " + sc::platform::arch() + "\n";
    out += "\n== status ==\n" + sc::log::redact_secrets(status_json) + "\n";
    out += "\n== logs ==\n";
    auto logs = sorted_entries(sc::paths::logs_dir(root), [](const fs::path& p) { return sc::log::is_log_file(p); });
    if (!logs) return out;
    for (const auto& path : *logs) append_log_section(out, path, limits);
    return out;
}

sc::Expected<fs::path, std::string> save_diagnostics_file(const fs::path& root, std::string_view status_json,
                                                          Now now) {
    const fs::path folder = sc::paths::logs_dir(root) / "diagnostics";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return sc::unexpected(sc::CoreError::io(ec, "couldn't make the folder " + folder.string()).to_string());
    auto earlier = sorted_entries(folder, [](const fs::path& p) { return p.extension() == ".txt"; });
    if (!earlier) return sc::unexpected(sc::CoreError::io(earlier.error(), "couldn't list " + folder.string()).to_string());
    // The names carry the time, so the last ones sorted are the newest.
    if (earlier->size() > kSavedDiagnosticsKept) {
        for (std::size_t i = 0; i + kSavedDiagnosticsKept < earlier->size(); ++i) {
            std::error_code ignored;
            fs::remove((*earlier)[i], ignored);
        }
    }
    const fs::path file = folder / (std::string(sc::platform::kCommandName) + "-diagnostics-" +
                                    std::to_string(now.whole_secs()) + ".txt");
    // A file for the user, who may have put a link or anything else in
    // place of the folder: written as the user's own tools would write it.
    // Its name is never "-", so standard output is never used.
    auto written = sc::fsutil::write_user_file(file, write_diagnostics_file(root, status_json), std::cout);
    if (!written) return sc::unexpected(written.error().to_string());
    return file;
}

}  // namespace tarnwick::status
