#include "core/log/trim.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/log/file_lock.hpp"
#include "core/log/log.hpp"

namespace strell_core::log {

namespace fs = std::filesystem;

namespace {

struct Entry {
    fs::path path;
    std::uint64_t size = 0;
    fs::file_time_type written;
};

std::string errno_text() { return std::system_category().message(errno); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void trim_failed(const fs::path& path, const std::string& error) {
    LOG_DEBUG(kTrimTarget, "log trim failed", {"path", path.string()}, {"error", error});
}

bool is_rotated(const fs::path& path) {
    const std::string name = path.string();
    return name.size() >= 6 && name.ends_with(".log.1");
}

}  // namespace

bool is_log_file(const fs::path& path) {
    // "x.log" has the extension "log"; ".log" alone is a name without one.
    const std::string name = path.filename().string();
    return name.size() > 4 && name.ends_with(".log");
}

namespace {

// The cut itself; what failed, if anything. One descriptor for the whole
// cut, so that its hold lasts from the length read to the kept end written
// back; closing it lets go, before the failure is logged (a log line may be
// written to this very file). Appending: once emptied, the file takes the
// marker and the kept end at its start.
std::optional<std::string> cut_log(const fs::path& path, std::uint64_t& size, const TrimLimits& limits) {
    Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    if (fd.get() < 0) return errno_text();
    (void)detail::hold_file(fd.get(), detail::FileHold::Cut);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno_text();
    const auto length = static_cast<std::uint64_t>(st.st_size);
    if (length <= limits.keep) {
        size = length;
        return std::nullopt;
    }
    std::string kept(limits.keep, '\0');
    std::size_t got = 0;
    while (got < kept.size()) {
        const auto n = ::pread(fd.get(), kept.data() + got, kept.size() - got,
                               static_cast<off_t>(length - limits.keep + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno_text();
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    kept.resize(got);
    // Keep whole lines: drop the piece of the line the cut fell into.
    if (const auto nl = kept.find('\n'); nl != std::string::npos) kept.erase(0, nl + 1);
    if (::ftruncate(fd.get(), 0) != 0) return errno_text();
    if (!write_all(fd.get(), kTrimMarker) || !write_all(fd.get(), kept)) return errno_text();
    if (::fstat(fd.get(), &st) != 0) return errno_text();
    size = static_cast<std::uint64_t>(st.st_size);
    return std::nullopt;
}

}  // namespace

void trim_log(const fs::path& path, std::uint64_t& size, const TrimLimits& limits) {
    if (std::optional<std::string> error = cut_log(path, size, limits)) trim_failed(path, *error);
}

std::uint64_t cap_logs_folder(const fs::path& folder, const TrimLimits& limits) {
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
        const auto size = it->file_size(entry_ec);
        if (entry_ec) continue;
        const auto written = it->last_write_time(entry_ec);
        if (entry_ec) continue;
        entries.push_back({it->path(), size, written});
    }

    for (Entry& e : entries)
        if (is_log_file(e.path) && e.size > limits.file_max) trim_log(e.path, e.size, limits);

    std::uint64_t total = 0;
    for (const Entry& e : entries) total += e.size;
    if (total <= limits.folder_max) return total;

    std::vector<Entry*> by_age;
    for (Entry& e : entries) by_age.push_back(&e);
    std::stable_sort(by_age.begin(), by_age.end(), [](const Entry* a, const Entry* b) { return a->written < b->written; });
    for (Entry* e : by_age) {
        if (!is_rotated(e->path)) continue;
        if (total <= limits.folder_max) break;
        std::error_code rm_ec;
        if (fs::remove(e->path, rm_ec) && !rm_ec) {
            total -= e->size;
            e->size = 0;
        }
    }
    if (total <= limits.folder_max) return total;

    std::vector<Entry*> by_size;
    for (Entry& e : entries) by_size.push_back(&e);
    std::stable_sort(by_size.begin(), by_size.end(), [](const Entry* a, const Entry* b) { return a->size > b->size; });
    for (Entry* e : by_size) {
        if (!is_log_file(e->path)) continue;
        if (total <= limits.folder_max) break;
        const std::uint64_t before = e->size;
        trim_log(e->path, e->size, limits);
        const std::uint64_t shed = before > e->size ? before - e->size : 0;
        total = total > shed ? total - shed : 0;
    }
    return total;
}

}  // namespace strell_core::log
