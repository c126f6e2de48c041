#pragma once
// Whole-file writing: new content goes into a fresh file beside the target, is
// flushed, and then takes the target's place in one step, so a reader, a crash
// or a second writer meets either the old content or the new, never a mixture.
// An existing target keeps its mode; a file created here is private (0600).

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string_view>
#include <vector>
#include <system_error>

#include "core/base/error.hpp"
#include "core/base/result.hpp"

namespace strell_core::fsutil {

// Clashes with existing names tolerated before giving up: 17 names are tried.
inline constexpr unsigned kTempNameRetries = 16;

// A temporary file that exists on disk; `write_error` is the first failure of
// writing or flushing it (empty on success). The caller removes the file.
struct TempFile {
    std::filesystem::path path;
    std::error_code write_error;
};

// The file's bytes, or the operating system's error.
Expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

// True when the error says the file, or a folder on its path, does not exist.
bool is_not_found(const std::error_code& ec);

// The file's bytes; none when it (or a folder on its path) does not exist.
// Something other than a file or a folder in its place (a named pipe, a
// device) is an error at once ("not a regular file"), never waited on; any
// other failure is the operating system's error.
Expected<std::optional<std::string>, std::error_code> read_file_if_present(const std::filesystem::path& path);

// Flush::no leaves the bytes to the system's own schedule: for files whose
// loss in a crash costs nothing (the last status shown), written often.
enum class Flush { yes, no };

// Creates `<file name>.<process id>.<counter>.tmp` in the target's folder with
// create-new semantics, writes `bytes` and, with Flush::yes, flushes them to
// disk. An error means no file was left behind.
Expected<TempFile, std::error_code> make_temp_file_beside(const std::filesystem::path& target,
                                                          std::string_view bytes, Flush flush);
// A file name of that form, read: the target's name and the process id.
struct TempFileName {
    std::string_view target;
    std::uint32_t writer = 0;
};
std::optional<TempFileName> read_temp_file_name(std::string_view file_name);
// The process id in a file name of that form; none for any other name.
std::optional<std::uint32_t> temp_file_writer(std::string_view file_name);

// Writes `bytes` as the target's whole new content, creating missing parent
// folders first. On failure the target is untouched and no temporary file
// remains (unless even deleting it failed).
[[nodiscard]] std::error_code write_file_creating_dirs(const std::filesystem::path& target,
                                                       std::string_view bytes, Flush flush = Flush::yes);

// Puts `replacement` in the target's place. An existing target's mode is
// carried over to the replacement first; if that fails a warning is logged and
// the replacement is renamed over the target anyway. Returns the rename's
// error. Never deletes `replacement`.
[[nodiscard]] std::error_code replace_file_keeping_permissions(const std::filesystem::path& replacement,
                                                               const std::filesystem::path& target);

// What a checked write expects its target to hold just before replacing it.
struct Expectation {
    enum class Kind : std::uint8_t { Anything, Absent, Holds };
    Kind kind = Kind::Anything;
    std::string_view text;  // Holds: these exact bytes

    static Expectation anything() { return {}; }
    static Expectation absent() { return {Kind::Absent, {}}; }
    static Expectation holds(std::string_view bytes) { return {Kind::Holds, bytes}; }
    // The contents a read found: absence for none.
    static Expectation of(const std::optional<std::string>& found) {
        return found ? holds(*found) : absent();
    }
};

// The error of a checked write whose target no longer met the expectation:
// "the file changed while it was being written", of no specific system kind.
std::error_code changed_error();
bool is_changed(const std::error_code& ec);

// write_file_creating_dirs with a check: the new bytes go to a flushed
// temporary file beside the target (given `mode` when set), then the target
// is read, and only when it meets the expectation does the temporary file
// take its place. A target that differs, appeared, vanished or can't be read
// (other than by not existing) fails with changed_error(), the temporary file
// removed and the target untouched. The check and the rename are two steps:
// this guards against another program's earlier save, not one in between.
[[nodiscard]] std::error_code write_file_if_unchanged(const std::filesystem::path& target, std::string_view bytes,
                                                      std::optional<unsigned> mode, Expectation expected);

// Writes `bytes` as the whole content of a path the user named, the way a
// user's own tools write one, not as the program's own state files are
// written: "-" is `standard_output`; a link is written through; a file that
// is there is written in place, a regular one emptied first, a FIFO or a
// device written to as it is (never replaced, its mode and owner kept); a
// new file is created 0600, in its missing parent folders. Every error names
// the path.
Result<void> write_user_file(const std::filesystem::path& path, std::string_view bytes,
                             std::ostream& standard_output);

// The one wording for a file that can't be written: "couldn't write
// <shown>: <reason>", with the path as the caller shows it to the user.
CoreError write_failure(std::string_view shown, std::error_code ec);
// The same for a file that can't be read: "couldn't read <shown>: <reason>".
CoreError read_failure(std::string_view shown, std::error_code ec);
// The same for the data root whose folders can't be made: "couldn't make the
// data folder <root>: <reason>".
CoreError data_folder_failure(const std::filesystem::path& root, std::error_code ec);

// Writes all of `bytes` to the descriptor (retrying short and interrupted
// writes); the first error.
std::error_code write_all(int fd, std::string_view bytes);

// Makes a rename into the target's folder durable by flushing the folder.
// The new content is already in place when this runs, so a failure is not
// reported: the caller would otherwise believe the old content still stands.
void sync_folder_of(const std::filesystem::path& target);

// `path` below `folder` as a relative path ("." for the folder itself), both
// taken as written ("." and ".." resolved, links not); nothing when it lies
// elsewhere.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path,
                                               const std::filesystem::path& folder);

// The counter value the next temporary name will use (process-wide).
std::uint64_t next_temp_counter();

// Folders this program makes outside its data root (the start-at-login
// entry's, the command link's, the menu entry's) are noted in a file of the
// root, one path a line, so that its removal takes away again what it made
// and nothing else:
//
//   const MadeFolders made(note, {entry.parent_path()});
//   ... write the entry ...
//   // as `made` goes, the folders it made are noted
class MadeFolders {
public:
    // Looks now which of `folders` and their parents don't exist yet.
    MadeFolders(std::filesystem::path note, const std::vector<std::filesystem::path>& folders);
    // Adds those of them that exist now to the note. Failures are ignored.
    ~MadeFolders();
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;

private:
    std::filesystem::path note_;
    std::vector<std::filesystem::path> missing_;
};

// The folders the note names (none when it can't be read).
std::vector<std::filesystem::path> read_made_folders(const std::filesystem::path& note);
// Removes those of them that are empty, the deepest first (a folder that
// holds anything stays). Failures are ignored.
void remove_made_folders(std::vector<std::filesystem::path> folders);

}  // namespace strell_core::fsutil
