// The calling app as the gateway names it from any User-Agent, and used.json
// as another program may have left it: the naming never fails and only ever
// gives one of the known ids; any file reads as a map (empty when damaged),
// and recording and forgetting over it leave a file that reads back with
// exactly the change made.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "core/connect/used.hpp"
#include "fuzz/scratch_file.hpp"

namespace cn = strell_core::connect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto app = cn::name_app_from_user_agent(text))
        if (*app != "claude" && *app != "codex" && *app != "opencode" && *app != "openwhispr") std::abort();
    (void)cn::apps_to_note(text);

    const auto folder = strell_fuzz::scratch_folder() / "connect";
    // Put in place as other programs save it: a new file renamed over the old,
    // which is how a reader tells a rewrite made within one clock tick.
    std::filesystem::create_directories(folder);
    std::filesystem::rename(strell_fuzz::write_scratch("used.json.new", text), folder / cn::kUsedFile);
    const bool had_claude = cn::app_was_used(folder, "claude");
    if (!cn::record_app_use(folder, "fuzz", 7)) std::abort();
    if (!cn::app_was_used(folder, "fuzz") || cn::app_was_used(folder, "claude") != had_claude) std::abort();
    if (!cn::forget_app_use(folder, "fuzz") || cn::app_was_used(folder, "fuzz")) std::abort();
    if (cn::app_was_used(folder, "claude") != had_claude) std::abort();
    return 0;
}
