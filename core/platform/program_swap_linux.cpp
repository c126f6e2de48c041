#include "core/platform/program_swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/files/fsutil.hpp"
#include "core/platform/process.hpp"
#include "core/platform/replace_in_use.hpp"

namespace strell_core::platform {

namespace fs = std::filesystem;

namespace {

std::error_code errno_now() { return {errno, std::system_category()}; }

Unexpected<CoreError> failed(std::error_code ec, const std::string& what) {
    return unexpected(CoreError::io(ec, "couldn't " + what));
}

// `keep` becomes a second name of `file`'s program.
std::error_code keep_as(const fs::path& file, const fs::path& keep) {
    if (::link(file.c_str(), keep.c_str()) == 0) {
        fsutil::sync_folder_of(keep);
        return {};
    }
    const int err = errno;
    // A file system without hard links, or a mount between the two: a copy.
    if (err == EXDEV || err == EPERM || err == EMLINK || err == ENOTSUP) return copy_file_in_use(keep, file);
    return {err, std::system_category()};
}

// The staged file is a program, and on disk, before its name replaces the
// installed one.
std::error_code make_runnable(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return errno_now();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno_now();
    if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
    if (::fchmod(fd.get(), 0755) != 0 || ::fsync(fd.get()) != 0) return errno_now();
    return {};
}

// Renames `incoming` over `target`; the kept name (if any) is dropped again
// when that fails.
Result<void> put_in_place(const fs::path& incoming, const fs::path& target, const fs::path& kept) {
    if (::rename(incoming.c_str(), target.c_str()) != 0) {
        const std::error_code ec = errno_now();
        if (!kept.empty()) ::unlink(kept.c_str());
        return failed(ec, "put " + incoming.string() + " in place of " + target.string());
    }
    fsutil::sync_folder_of(target);
    if (incoming.parent_path() != target.parent_path()) fsutil::sync_folder_of(incoming);
    return {};
}

}  // namespace

Result<void> put_staged_on_trial(const ProgramFiles& files) {
    if (auto runnable = make_runnable(files.staged)) return failed(runnable, "make " + files.staged.string() + " runnable");
    return put_in_place(files.staged, files.trial, {});
}

Result<void> install_trial_program(const ProgramFiles& files) { return put_in_place(files.trial, files.installed, {}); }

Result<void> take_trial_program_off(const ProgramFiles& files) {
    ::unlink(files.staged.c_str());
    return put_in_place(files.trial, files.staged, {});
}

Result<void> restore_previous_program(const ProgramFiles& files) {
    ::unlink(files.staged.c_str());
    if (auto kept = keep_as(files.installed, files.staged))
        return failed(kept, "keep " + files.installed.string() + " as " + files.staged.string());
    return put_in_place(files.previous, files.installed, files.staged);
}

}  // namespace strell_core::platform
