/*
 * Manages the prepared file around a record change: prepare_record_change runs before the
 * journal's writes, finish_prepared_record after them, and write_prepared_record steps back when
 * the change is given up. Whether change_record_registered holds for the record decides the file's
 * life: if so, successive changes merge into one prepared state that stays; if not, the file goes
 * when the change finishes.
 */
#include "core/connect/prepared.hpp"

#include <unistd.h>

#include "core/connect/journal.hpp"
#include "core/files/fsutil.hpp"
#include "core/json/record.hpp"
#include "core/platform/known_folders.hpp"
#include "core/base/text.hpp"

namespace strell_core::json {
// Has to stand before the functions below, as a specialisation must be declared before the first
// use that would instantiate it.
template <>
struct Record<connect::Prepared> {
    using P = connect::Prepared;
    static constexpr std::string_view name = "Prepared";
    static constexpr auto members = std::make_tuple(
        req("file", &P::file), opt("before", &P::before).array_optional(), opt("after", &P::after).array_optional(),
        opt("record_before", &P::record_before).array_optional(),
        opt("record_after", &P::record_after).array_optional());
};
}  // namespace strell_core::json

namespace strell_core::connect {

Expected<Prepared, json::ReadError> read_prepared(std::string_view bytes) { return json::read_text<Prepared>(bytes); }

Result<std::string> write_prepared(const Prepared& prepared) {
    if (!text::is_valid_utf8(prepared.file))
        return unexpected(CoreError::json(std::string("path contains invalid UTF-8 characters")));
    return json::write_pretty(prepared);
}

std::filesystem::path prepared_file_path(const std::filesystem::path& record_path) {
    std::filesystem::path p = record_path;
    // Only the last extension is replaced: "a.b.json" gives "a.b.prepared".
    p.replace_extension(".prepared");
    return p;
}

Result<void> write_record_file(const std::filesystem::path& record_path, const std::optional<std::string>& text) {
    // None and an empty string differ: none removes the record, an empty string writes an empty
    // file.
    if (!text) return remove_file_if_present(record_path);
    if (std::error_code ec = fsutil::write_file_creating_dirs(record_path, *text))
        return unexpected(fsutil::write_failure(platform::display_path(record_path), ec));
    return {};
}

std::optional<Prepared> read_prepared_record(const std::filesystem::path& record_path) {
    auto bytes = fsutil::read_whole_file(prepared_file_path(record_path));
    if (!bytes) return std::nullopt;
    auto prepared = read_prepared(*bytes);
    if (!prepared) return std::nullopt;
    return std::move(*prepared);
}

Result<std::optional<Prepared>> prepare_record_change(const std::filesystem::path& record_path,
                                                      const Prepared& prepared) {
    std::optional<Prepared> earlier;
    // For a record that isn't registered, a prepared file left there is not read and is simply
    // overwritten below.
    if (change_record_registered(record_path)) earlier = read_prepared_record(record_path);
    Prepared next = prepared;
    // If a first change takes the file from A to B and a second from B to C, the prepared file
    // ends with `before` A and `after` C, so undoing it leads back to A and not to B.
    if (earlier) {
        next.before = earlier->before;
        next.record_before = earlier->record_before;
    }
    // Turned into text before the write, so a JSON error leaves the prepared file on disk as it
    // was.
    auto text = write_prepared(next);
    if (!text) return unexpected(std::move(text).error());
    const std::filesystem::path prepared_path = prepared_file_path(record_path);
    if (std::error_code ec = fsutil::write_file_creating_dirs(prepared_path, *text))
        return unexpected(fsutil::write_failure(platform::display_path(prepared_path), ec));
    return earlier;
}

void write_prepared_record(const std::filesystem::path& record_path, const std::optional<Prepared>& earlier) {
    const std::filesystem::path path = prepared_file_path(record_path);
    if (!earlier) {
        (void)::unlink(path.c_str());
        return;
    }
    if (auto text = write_prepared(*earlier)) (void)fsutil::write_file_creating_dirs(path, *text);
}

void finish_prepared_record(const std::filesystem::path& record_path) {
    if (!change_record_registered(record_path)) {
        write_prepared_record(record_path, std::nullopt);
        return;
    }
    auto prepared = read_prepared_record(record_path);
    // Without a readable prepared state there is nothing to update, and no new file is made.
    if (!prepared) return;
    auto record = fsutil::read_whole_file(record_path);
    // Taken from disk rather than from the plan; when the change removed the record, the read
    // fails and this becomes none.
    prepared->record_after = record ? std::optional<std::string>(std::move(*record)) : std::nullopt;
    write_prepared_record(record_path, prepared);
}

}  // namespace strell_core::connect
