// The Claude apps' files and answers as they may be found: `claude agents
// --json` output reads as sessions or as a failed check, never worse;
// settings.json gives a refresh of 18 or 26 edits or none; and a library
// index of Claude Desktop, cleaned by a removal, is either left byte for
// byte or holds none of this program's traces afterwards, while the
// applied entry built from it always ends with this program's entry.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/connect/claude_code.hpp"
#include "core/connect/claude_desktop.hpp"
#include "core/connect/claude_sessions.hpp"
#include "core/connect/connect_lock.hpp"
#include "core/json/node.hpp"
#include "fuzz/scratch_file.hpp"

namespace cn = strell_core::connect;

namespace {

bool names_us(const boost::json::value& index) {
    const auto* o = index.if_object();
    if (!o) return false;
    if (const auto* applied = o->if_contains("appliedId");
        applied && applied->is_string() && applied->get_string() == cn::kClaudeLibraryEntryId)
        return true;
    const auto* entries = o->if_contains("entries");
    return entries && entries->is_array() && cn::other_library_entries(entries->get_array()) != entries->get_array();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)cn::read_claude_sessions(text);

    const auto settings = strell_fuzz::write_scratch("settings.json", text);
    const auto doc = cn::read_settings_json(settings);
    (void)cn::names_offered_model(doc, "m");
    cn::ServingModel model;
    model.name = "m";
    const cn::ServingModel models[] = {model};
    if (auto edits = cn::refresh_claude_code_edits(doc, doc, models, std::nullopt))
        if (edits->size() != 26 || !edits->front().value.is_string()) std::abort();

    const auto applied = cn::claude_desktop_applied_entry(text);
    const auto& entries = applied.at(1).value.as_array();
    if (entries.empty() || cn::other_library_entries(entries).size() + 1 != entries.size()) std::abort();

    const auto base = strell_fuzz::scratch_folder() / "Claude-3p";
    const auto paths = cn::claude_desktop_config_paths(base, {});
    std::filesystem::create_directories(paths.meta_file.parent_path());
    std::filesystem::rename(strell_fuzz::write_scratch("_meta.json.new", text), paths.meta_file);
    const auto connect_dir = strell_fuzz::scratch_folder() / "connect";
    auto held = cn::ConnectRecordsLock::take(connect_dir);
    if (!held || !cn::remove_claude_desktop_profile(*held, connect_dir, paths)) std::abort();
    std::string cleaned;
    {
        std::ifstream in(paths.meta_file, std::ios::binary);
        cleaned.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (cleaned != text) {
        auto v = strell_core::json::parse_value(cleaned);
        if (!v || names_us(*v)) std::abort();
    }
    return 0;
}
