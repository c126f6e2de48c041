/*
 * Replaces files by filling a temporary sibling and renaming it over the target, with the reads,
 * checks and folder notes that go with this. write_through_temp is the centre: it makes the
 * parents, chooses a mode, fills the temporary file, checks the target against an expectation,
 * renames, and removes the temporary file on any error. A process-wide counter and the process id
 * keep temporary names apart. write_user_file stays off this path and writes in place. A
 * MadeFolders object has to exist before the folders are made, because it compares what was
 * missing at its start with what exists at its end.
 */
#include "core/files/fsutil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <ostream>
#include <cerrno>
#include <limits>
#include <string>

#include "core/log/log.hpp"

namespace strell_core::fsutil {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "strell_core::fsutil";

// Each attempt takes its own number through fetch_add, so threads writing the same target at once
// get different names.
std::atomic<std::uint64_t> g_temp_counter{0};

// Must run right after the failed call, before another call such as close can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// Target /data/state.json with process id 412 and counter 7 gives /data/state.json.412.7.tmp.
// Staying in the target's folder keeps the later rename within one file system, where it can
// replace the target in one step. read_temp_file_name parses this form, so the two must change
// together.
std::filesystem::path temp_path_for(const std::filesystem::path& target, std::uint64_t counter) {
    std::string name = target.filename().native();
    name += '.';
    name += std::to_string(::getpid());
    name += '.';
    name += std::to_string(counter);
    name += ".tmp";
    return target.parent_path() / name;
}

// The digits at the end of `name` before a '.', taken off it; none when
// there are none or they don't fit.
std::optional<std::uint64_t> take_number(std::string_view& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view digits = name.substr(dot + 1);
    // Nineteen digits reach at most 9999999999999999999, below the 64-bit maximum of
    // 18446744073709551615, so the sum below can't overflow.
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Shortened only on success; a refused name is left as it was.
    name = name.substr(0, dot);
    return n;
}

std::error_code rename_over(const std::filesystem::path& replacement, const std::filesystem::path& target,
                            Flush flush) {
    if (::rename(replacement.c_str(), target.c_str()) != 0) return last_error();
    // The folder is flushed only after the rename, since it is the new folder entry that has to
    // reach the disk.
    if (flush == Flush::yes) sync_folder_of(target);
    return {};
}

std::error_code copy_mode(const std::filesystem::path& replacement, mode_t mode, Flush flush) {
    // With O_NOFOLLOW a replacement that is a symbolic link fails to open, instead of having the
    // mode of the file it points to changed.
    const int fd = ::open(replacement.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return last_error();
    std::error_code ec;
    // The flush follows the mode change so that it covers the new mode as well.
    if (::fchmod(fd, mode) != 0 || (flush == Flush::yes && ::fsync(fd) != 0)) ec = last_error();
    ::close(fd);
    return ec;
}

// The existing target's permission bits; none when it can't be read.
std::optional<mode_t> mode_of_target(const std::filesystem::path& target) {
    struct stat st {};
    // Follows links, so for a linked target this is the mode of the file behind the link. The mask
    // keeps the set-id and sticky bits along with the permissions.
    if (::stat(target.c_str(), &st) != 0) return std::nullopt;
    return st.st_mode & 07777;
}

// A temporary file beside the target that takes `mode` on its open
// descriptor before the flush, so one flush makes the bytes and the mode
// durable instead of a second one for the mode. `mode_error` is why the mode
// could not be set; the bytes are written either way.
Expected<TempFile, std::error_code> temp_file_with_mode(const std::filesystem::path& target, std::string_view bytes,
                                                        Flush flush, std::optional<mode_t> mode,
                                                        std::error_code& mode_error) {
    for (unsigned attempt = 0;; ++attempt) {
        std::filesystem::path path = temp_path_for(target, g_temp_counter.fetch_add(1));
        // O_EXCL refuses a name that already exists, even as a link, so no other file is
        // overwritten. Mode 0600 keeps the content private until the wanted mode is set.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            const std::error_code ec = last_error();
            // Only a name clash is worth another try, with a fresh counter value; other errors
            // would come back the same.
            if (ec == std::errc::file_exists && attempt < kTempNameRetries) continue;
            return unexpected(ec);
        }
        // From here the file exists, so failures travel inside TempFile with its path, which the
        // caller needs to remove it.
        std::error_code ec = write_all(fd, bytes);
        // After the bytes, which would clear set-id bits set before them.
        if (!ec && mode && ::fchmod(fd, *mode) != 0) mode_error = last_error();
        if (!ec && flush == Flush::yes && ::fsync(fd) != 0) ec = last_error();
        // Closing can report a delayed write error, so it counts as a failure unless an earlier
        // one is already held.
        if (::close(fd) != 0 && !ec) ec = last_error();
        return TempFile{std::move(path), ec};
    }
}

void warn_mode_not_kept(const std::error_code& ec) {
    LOG_WARN(kTarget, "replacing a file keeping its permissions failed; renaming over it", {"error", ec.message()});
}

// Carries an existing target's mode over to the replacement, then renames it
// over the target.
std::error_code replace_keeping_mode(const std::filesystem::path& replacement, const std::filesystem::path& target,
                                     Flush flush) {
    // For a target that does not exist, copy_mode and its fsync are skipped: the replacement keeps
    // its own mode, and only the folder is flushed.
    if (const std::optional<mode_t> kept = mode_of_target(target)) {
        if (std::error_code ec = copy_mode(replacement, *kept, flush)) warn_mode_not_kept(ec);
    }
    return rename_over(replacement, target, flush);
}

// The errors of this file's own making: one message each.
class FixedCategory final : public std::error_category {
public:
    // Keeps the pointers without copying, so both texts must outlive the category; the string
    // literals passed below do.
    FixedCategory(const char* name, const char* message) : name_(name), message_(message) {}
    const char* name() const noexcept override { return name_; }
    std::string message(int) const override { return message_; }

private:
    const char* name_;
    const char* message_;
};

const std::error_category& changed_category() {
    // One static object per category, because error codes refer to their category by address and
    // is_changed compares that identity.
    static const FixedCategory category("strell_core::fsutil::changed", "the file changed while it was being written");
    return category;
}

const std::error_category& not_regular_category() {
    static const FixedCategory category("strell_core::fsutil::not_regular", "not a regular file");
    return category;
}

// Reads the whole target unless anything is accepted. A read error counts as not met, so
// write_through_temp reports it as a change. An empty file is not an absent one: it meets
// holds("") but not absent().
bool meets(const std::filesystem::path& target, const Expectation& expected) {
    if (expected.kind == Expectation::Kind::Anything) return true;
    auto found = read_file_if_present(target);
    if (!found) return false;
    if (!*found) return expected.kind == Expectation::Kind::Absent;
    return expected.kind == Expectation::Kind::Holds && **found == expected.text;
}

}  // namespace

// The value 1 matters only for not being zero, since an error_code of 0 tests as success.
std::error_code changed_error() { return {1, changed_category()}; }

bool is_changed(const std::error_code& ec) { return ec.category() == changed_category(); }

namespace {

// The whole-file write both writers share: missing folders made, the bytes
// in a temporary file with the mode it keeps, and the rename once the target
// meets the expectation. A given mode must be set; the target's mode is
// carried over when it can be, with a warning when it can't.
std::error_code write_through_temp(const std::filesystem::path& target, std::string_view bytes, Flush flush,
                                   std::optional<unsigned> mode, const Expectation& expected) {
    const std::filesystem::path parent = target.parent_path();
    // A bare file name has an empty parent, and there is no folder to make for it.
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return ec;
    }
    // An explicit mode wins over the target's. With neither, for a new file, the temporary file's
    // 0600 stays.
    const std::optional<mode_t> kept = mode ? std::optional<mode_t>(static_cast<mode_t>(*mode & 07777))
                                            : mode_of_target(target);
    std::error_code mode_error;
    auto temp = temp_file_with_mode(target, bytes, flush, kept, mode_error);
    if (!temp) return temp.error();
    std::error_code ec = temp->write_error;
    // A mode the caller asked for is a condition of success; one merely carried over leads only to
    // the warning below.
    if (!ec && mode) ec = mode_error;
    // Checked after the slow write and flush, right before the rename, to keep the gap between the
    // two short.
    if (!ec && !meets(target, expected)) ec = changed_error();
    if (!ec) {
        if (mode_error) warn_mode_not_kept(mode_error);
        ec = rename_over(temp->path, target, flush);
    }
    // Also reached when the rename fails. The removal has its own error variable so that the first
    // cause is what the caller gets.
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temp->path, ignored);
    }
    return ec;
}

}  // namespace

std::error_code write_file_if_unchanged(const std::filesystem::path& target, std::string_view bytes,
                                        std::optional<unsigned> mode, Expectation expected) {
    return write_through_temp(target, bytes, Flush::yes, mode, expected);
}

CoreError write_failure(std::string_view shown, std::error_code ec) {
    return CoreError::io(ec, "couldn't write " + std::string(shown));
}

CoreError read_failure(std::string_view shown, std::error_code ec) {
    return CoreError::io(ec, "couldn't read " + std::string(shown));
}

CoreError data_folder_failure(const std::filesystem::path& root, std::error_code ec) {
    return CoreError::io(ec, "couldn't make the data folder " + root.string());
}

Result<void> write_user_file(const std::filesystem::path& path, std::string_view bytes,
                             std::ostream& standard_output) {
    // Only the exact path "-" matches; "./-" names a file.
    if (path == "-") {
        standard_output << bytes << std::flush;
        return {};
    }
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return unexpected(CoreError::io(ec, "couldn't make the folder " + parent.string()));
    }
    const auto failed = [&](std::error_code ec) {
        return unexpected(write_failure(path.string(), ec));
    };
    // No O_TRUNC: only a regular file is emptied, once it is known to be one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return failed(last_error());
    struct stat st {};
    std::error_code ec;
    // The type is taken from the open descriptor, so it is the opened file that gets judged. A
    // FIFO or device skips ftruncate, which would fail on it.
    if (::fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0)) ec = last_error();
    // A regular file's old content is gone by now, so a failure from here on leaves it empty or
    // partly written.
    if (!ec) ec = write_all(fd, bytes);
    if (::close(fd) != 0 && !ec) ec = last_error();
    if (ec) return failed(ec);
    return {};
}

std::error_code write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // A write may take fewer bytes than offered: if 4096 of 10000 go out, the next round
        // starts at byte 4096 with 5904 left.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

void sync_folder_of(const std::filesystem::path& target) {
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

std::optional<std::filesystem::path> path_below(const std::filesystem::path& path,
                                               const std::filesystem::path& folder) {
    std::filesystem::path rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
    // Below /a, the path /a/b/../c gives "c", while /ab gives "../ab" and is refused. Whole
    // components are compared, so a file named "..x" still passes. The result is empty when one
    // path is absolute and the other relative.
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    return rel;
}

// Only a glance at the counter: another thread may take this value before the caller uses it.
std::uint64_t next_temp_counter() { return g_temp_counter.load(std::memory_order_relaxed); }

Expected<TempFile, std::error_code> make_temp_file_beside(const std::filesystem::path& target,
                                                          std::string_view bytes, Flush flush) {
    // Stays empty, since without a mode fchmod is never called.
    std::error_code no_mode;
    return temp_file_with_mode(target, bytes, flush, std::nullopt, no_mode);
}

std::optional<TempFileName> read_temp_file_name(std::string_view file_name) {
    constexpr std::string_view kSuffix = ".tmp";
    if (!file_name.ends_with(kSuffix)) return std::nullopt;
    file_name.remove_suffix(kSuffix.size());
    // Reads from the right, so dots in the target's name do no harm: state.json.412.7.tmp loses
    // .tmp, then 7, then 412, and leaves state.json.
    if (!take_number(file_name)) return std::nullopt;  // the counter
    const std::optional<std::uint64_t> pid = take_number(file_name);
    if (!pid || *pid > std::numeric_limits<std::uint32_t>::max() || file_name.empty()) return std::nullopt;
    // The target is a view into the caller's text and is valid only as long as that text.
    return TempFileName{file_name, static_cast<std::uint32_t>(*pid)};
}

std::optional<std::uint32_t> temp_file_writer(std::string_view file_name) {
    const auto read = read_temp_file_name(file_name);
    if (!read) return std::nullopt;
    return read->writer;
}

std::error_code write_file_creating_dirs(const std::filesystem::path& target, std::string_view bytes, Flush flush) {
    return write_through_temp(target, bytes, flush, std::nullopt, Expectation::anything());
}

std::error_code replace_file_keeping_permissions(const std::filesystem::path& replacement,
                                                 const std::filesystem::path& target) {
    return replace_keeping_mode(replacement, target, Flush::yes);
}

namespace {

// Every byte from `fd` to its end; closes it.
Expected<std::string, std::error_code> read_to_end(int fd) {
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before the close, which may change errno.
            std::error_code ec = last_error();
            ::close(fd);
            return unexpected(ec);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

Expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
    // Opens in waiting mode, so a FIFO without a writer blocks here; read_file_if_present refuses
    // one instead.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unexpected(last_error());
    return read_to_end(fd);
}

bool is_not_found(const std::error_code& ec) {
    // Covers ENOENT only. A regular file where the path needs a folder gives ENOTDIR, which is not
    // counted as not found.
    return ec == std::errc::no_such_file_or_directory;
}


Expected<std::optional<std::string>, std::error_code> read_file_if_present(const std::filesystem::path& path) {
    // Opened without waiting, so that a named pipe in a file's place (or a
    // link to one, or to a device) is refused rather than waited on for good,
    // with whatever lock the reader holds.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const std::error_code ec = last_error();
        if (is_not_found(ec)) return std::optional<std::string>();
        return unexpected(ec);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const std::error_code ec = last_error();
        ::close(fd);
        return unexpected(ec);
    }
    // A folder passes this test on purpose of the read below, which then fails with the system's
    // own error for folders.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        ::close(fd);
        return unexpected(std::error_code(1, not_regular_category()));
    }
    auto bytes = read_to_end(fd);
    if (!bytes) return unexpected(bytes.error());
    return std::optional<std::string>(std::move(*bytes));
}

MadeFolders::MadeFolders(std::filesystem::path note, const std::vector<std::filesystem::path>& folders)
    : note_(std::move(note)) {
    for (const auto& folder : folders) {
        std::error_code ec;
        // Climbs until something exists: for /home/u/.config/autostart with only /home/u present,
        // it records autostart, then .config, and stops. The climb ends at the root, or at an
        // empty path for a relative folder.
        for (fs::path p = folder.lexically_normal(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
            if (fs::exists(p, ec)) break;
            // Two folders can share a missing parent, which must be noted once.
            if (std::find(missing_.begin(), missing_.end(), p) == missing_.end()) missing_.push_back(p);
        }
    }
}

MadeFolders::~MadeFolders() {
    // An exception leaving a destructor would end the program.
    try {
        std::string added;
        std::error_code ec;
        // Noted are the folders that were missing at construction and are there now; those never
        // made are left out.
        for (const auto& p : missing_)
            if (fs::is_directory(p, ec)) added += p.native() + "\n";
        // With nothing new the note is neither rewritten nor created.
        if (added.empty()) return;
        auto before = read_whole_file(note_);
        (void)write_file_creating_dirs(note_, (before ? *before : std::string()) + added);
    } catch (const std::exception&) {
        // Out of memory: the folders stay unnoted, as after a failed write.
    }
}

std::vector<std::filesystem::path> read_made_folders(const std::filesystem::path& note) {
    std::vector<fs::path> folders;
    auto text = read_whole_file(note);
    if (!text) return folders;
    std::string_view rest = *text;
    while (!rest.empty()) {
        // Without a final newline, end is npos: substr takes the whole remainder as the last line
        // and the loop then stops.
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        // Only absolute paths are taken; a relative one would depend on the working folder at
        // removal time.
        if (!line.empty() && line.front() == '/') folders.emplace_back(std::string(line));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    return folders;
}

void remove_made_folders(std::vector<std::filesystem::path> folders) {
    // Deepest first, so that a folder emptied of the one it held goes too.
    std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
        // Counts path components, the root included: /a/b/c has 4 and /a/b has 3, so a child
        // always comes before its parent.
        return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
    });
    // rmdir itself refuses a folder that holds anything, so no separate emptiness check is needed
    // that could be outdated by the time of removal.
    for (const auto& folder : folders) ::rmdir(folder.c_str());
}

}  // namespace strell_core::fsutil
