/*
 * Keeps the update's journal as JSON text in one file under the root: parsing, writing and
 * deleting it. The boot guard reads a copy, changes it and writes it back whole; nothing here
 * locks the file between those steps. A failed write is reported, while failed reads look like no
 * record and failed deletes are ignored.
 */
#include "core/update/record.hpp"

#include <unistd.h>

#include <variant>

#include "core/files/fsutil.hpp"
#include "core/settings/paths.hpp"
#include "core/state/records.hpp"

namespace strell_core::update::detail {
// The phases' names as kinds without data, so that both the plain name and
// the one-member object read.
template <std::size_t I>
struct PhaseName {};
using PhaseNames = std::variant<PhaseName<0>, PhaseName<1>>;
}  // namespace strell_core::update::detail

namespace strell_core::json {

template <std::size_t I>
struct Record<update::detail::PhaseName<I>> {
    static constexpr std::string_view name = "unit";
    static constexpr auto members = std::make_tuple();
};

template <>
struct External<update::detail::PhaseNames> {
    static constexpr std::string_view name = "UpdatePhase";
    // Two names for the two alternatives of PhaseNames; another phase needs an entry in both.
    static constexpr std::array<std::string_view, 2> kinds{"pending", "rolled_back"};
};

template <>
struct Codec<update::UpdatePhase> : UnitNameEnumCodec<update::UpdatePhase, update::detail::PhaseNames> {};

template <>
struct Record<update::Journal> {
    using T = update::Journal;
    static constexpr std::string_view name = "Journal";
    // The keys marked req must be present for a record to parse; a pending one normally has no
    // rollback time.
    static constexpr auto members = std::make_tuple(req("from", &T::from), req("to", &T::to),
                                                    req("phase", &T::phase), req("attempts", &T::attempts),
                                                    opt("rolled_back_at", &T::rolled_back_at).omit_none().array_optional(),
                                                    def("by_choice", &T::by_choice).omit_false());
};

}  // namespace strell_core::json

namespace strell_core::update {

namespace fs = std::filesystem;

// The parse error is dropped, so a damaged record counts as none.
std::optional<Journal> parse_update_record(std::string_view text) {
    auto record = json::read_text<Journal>(text);
    if (!record) return std::nullopt;
    return std::move(*record);
}

std::string update_record_text(const Journal& record) { return json::write_pretty(record); }

// A version rolled back by choice may be offered again; one that failed its trial may not.
bool refuses_its_version(const Journal& record) { return record.phase == UpdatePhase::rolled_back && !record.by_choice; }

std::optional<Journal> read_update_record(const fs::path& root) {
    auto text = fsutil::read_whole_file(paths::update_record_file(root));
    if (!text) return std::nullopt;
    return parse_update_record(*text);
}

Result<void> write_update_record(const fs::path& root, const Journal& record) {
    const fs::path file = paths::update_record_file(root);
    // A set error code means failure here, so the success path is the one that falls through.
    if (auto ec = fsutil::write_file_creating_dirs(file, update_record_text(record)))
        return unexpected(fsutil::write_failure(file.string(), ec));
    return {};
}

void remove_update_record(const fs::path& root) { ::unlink(paths::update_record_file(root).c_str()); }

// The boot guard calls this after removing the record, so a cut in between can't leave a pending
// record without the program its rollback may need.
void remove_previous_binary(const fs::path& root) { ::unlink(paths::previous_binary_path(root).c_str()); }

}  // namespace strell_core::update
